#include "service/json_print.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/handles.h"
#include "common/text.h"

namespace faceattr {
namespace {

// The texts of the numbers in a source, one after the other, in the order
// in which cJSON read them (document order). The text parsed as JSON, so
// outside its strings a '-' or a digit begins a number, which runs on over
// the characters that cJSON's own reader takes for one.
class NumberTexts {
 public:
  explicit NumberTexts(std::string_view source) : source_(source) {}

  // The next number's text; empty past the last.
  std::string_view next() {
    while (at_ < source_.size()) {
      const char c = source_[at_];
      if (c == '"') {
        for (++at_; at_ < source_.size() && source_[at_] != '"'; ++at_) {
          if (source_[at_] == '\\') ++at_;
        }
        ++at_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = at_;
        at_ = std::min(source_.find_first_not_of("0123456789+-eE.", at_), source_.size());
        return source_.substr(start, at_ - start);
      } else {
        ++at_;
      }
    }
    return {};
  }

 private:
  std::string_view source_;
  std::size_t at_ = 0;
};

// The texts of the strings in a source, member names and values, one after
// the other in document order, each read from its JSON form: all of it,
// where cJSON's own copy ends at a "\u0000".
class StringTexts {
 public:
  explicit StringTexts(std::string_view source) : source_(source) {}

  // The next string's text; none past the last.
  std::optional<std::string> next() {
    const std::size_t open = source_.find('"', at_);
    if (open == std::string_view::npos) return std::nullopt;
    std::string text;
    for (at_ = open + 1; at_ < source_.size() && source_[at_] != '"'; ++at_) {
      if (source_[at_] != '\\' || at_ + 1 >= source_.size()) {
        text += source_[at_];
        continue;
      }
      const char escape = source_[++at_];
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      if (const auto simple = kFrom.find(escape); simple != std::string_view::npos) {
        text += kTo[simple];
      } else if (escape == 'u') {
        unsigned long code = hex4(at_ + 1);
        at_ += 4;
        // A pair of surrogates is one character (cJSON took only whole pairs).
        if (code >= 0xd800 && code <= 0xdbff && source_.substr(at_ + 1, 2) == "\\u") {
          code = 0x10000 + ((code - 0xd800) << 10) + (hex4(at_ + 3) - 0xdc00);
          at_ += 6;
        }
        append_utf8(text, static_cast<char32_t>(code));
      }
    }
    ++at_;
    return text;
  }

 private:
  unsigned long hex4(std::size_t at) const {
    unsigned long value = 0;
    for (std::size_t i = at; i < at + 4 && i < source_.size(); ++i) {
      const char c = source_[i];
      value = value * 16 + static_cast<unsigned long>(
                               std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return value;
  }

  std::string_view source_;
  std::size_t at_ = 0;
};

// How many numbers and strings (member names among them) `doc` holds
// before `item`, in document order; counts up to `item` and says whether it
// was reached.
struct Before {
  std::size_t numbers = 0;
  std::size_t strings = 0;
};
bool count_before(const cJSON* doc, const cJSON* item, Before& count) {
  if (doc == item) return true;
  if (cJSON_IsNumber(doc)) ++count.numbers;
  if (cJSON_IsString(doc)) ++count.strings;
  for (const cJSON* child = doc->child; child != nullptr; child = child->next) {
    if (cJSON_IsObject(doc)) ++count.strings;  // the member's name comes first
    if (count_before(child, item, count)) return true;
  }
  return false;
}

// The texts of the numbers and strings from `item` on.
struct Texts {
  NumberTexts numbers;
  StringTexts strings;
};
Texts texts_from(const cJSON* doc, const cJSON* item, std::string_view source) {
  // The numbers and strings before `item` are passed over. (The source's
  // after the document, in text that cJSON's reader left unread, are never
  // reached.)
  Texts texts{NumberTexts(source), StringTexts(source)};
  Before before;
  count_before(doc, item, before);
  for (std::size_t i = 0; i < before.numbers; ++i) texts.numbers.next();
  for (std::size_t i = 0; i < before.strings; ++i) texts.strings.next();
  return texts;
}

// Writes the print as it is made, a block at a time, so that its memory
// does not grow with it: the formatted print of a deeply nested reply is
// hundreds of times its size.
class Printer {
 public:
  static constexpr std::size_t kBlock = std::size_t{64} << 10;

  Printer(Texts texts, Layout layout, const Redactor& secrets, const JsonSink* sink)
      : texts_(std::move(texts)), formatted_(layout == Layout::kFormatted), secrets_(secrets), sink_(sink) {}

  void value(const cJSON* item) {
    switch (item->type & 0xff) {
      case cJSON_NULL: out_ += "null"; break;
      case cJSON_False: out_ += "false"; break;
      case cJSON_True: out_ += "true"; break;
      case cJSON_Number: number(item); break;
      case cJSON_String: string(item->valuestring); break;
      case cJSON_Array: array(item); break;
      case cJSON_Object: object(item); break;
      default: out_ += "null"; break;  // never in a parsed document
    }
  }

  std::string take() { return std::move(out_); }
  // Hands what is made to the sink; false once it refused.
  bool flush() {
    if (sink_ != nullptr && !out_.empty() && ok_) ok_ = (*sink_)(out_);
    out_.clear();
    return ok_;
  }

 private:
  void maybe_flush() {
    if (sink_ != nullptr && out_.size() >= kBlock) flush();
  }

  // A number as it was sent; one that holds a secret becomes the string
  // "********", so that the print stays JSON.
  void number(const cJSON* item) {
    if (const std::string_view text = texts_.numbers.next(); !text.empty()) {
      if (const std::string shown = secrets_.hide(text); shown != text) {
        out_ += "\"" + shown + "\"";
      } else {
        out_ += text;
      }
      return;
    }
    // Not reached for a document parsed from the source: cJSON's own text.
    const JsonText text(cJSON_PrintUnformatted(item));
    out_ += text ? text.get() : "null";
  }

  // As cJSON writes a string, and the characters that steer terminals as
  // escapes too; its text as the source has it, a zero byte and what
  // follows it included (cJSON's own copy, `text`, ends there).
  void string(const char* text) {
    out_ += '"';
    const std::optional<std::string> sent = texts_.strings.next();
    const std::string shown = secrets_.hide(sent ? std::string_view(*sent) : std::string_view(text ? text : ""));
    append_json_text(out_, shown);
    out_ += '"';
  }

  void array(const cJSON* item) {
    out_ += '[';
    ++depth_;
    for (const cJSON* child = item->child; child != nullptr && ok_; child = child->next) {
      value(child);
      if (child->next != nullptr) out_ += formatted_ ? ", " : ",";
      maybe_flush();
    }
    out_ += ']';
    --depth_;
  }

  void object(const cJSON* item) {
    out_ += '{';
    ++depth_;
    if (formatted_) out_ += '\n';
    for (const cJSON* child = item->child; child != nullptr && ok_; child = child->next) {
      if (formatted_) out_.append(depth_, '\t');
      string(child->string);
      out_ += formatted_ ? ":\t" : ":";
      value(child);
      if (child->next != nullptr) out_ += ',';
      if (formatted_) out_ += '\n';
      maybe_flush();
    }
    if (formatted_) out_.append(depth_ - 1, '\t');
    out_ += '}';
    --depth_;
  }

  Texts texts_;
  bool formatted_;
  const Redactor& secrets_;
  const JsonSink* sink_;
  bool ok_ = true;
  std::size_t depth_ = 0;
  std::string out_;
};

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    std::size_t length = utf8_character(text.substr(at), code);
    if (length == 0) {
      code = 0xfffd;
      length = 1;
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (steers_terminal(code) || code == 0xfffd) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
          out += escape;
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
}

std::string print_json(const cJSON* doc, const cJSON* item, std::string_view source, Layout layout,
                       const Redactor& secrets) {
  Printer printer(texts_from(doc, item, source), layout, secrets, nullptr);
  printer.value(item);
  return printer.take();
}

bool write_json(const cJSON* doc, std::string_view source, const Redactor& secrets, const JsonSink& sink) {
  Printer printer(texts_from(doc, doc, source), Layout::kFormatted, secrets, &sink);
  printer.value(doc);
  return printer.flush();
}

SentStrings::SentStrings(const cJSON* doc, std::string_view source) {
  StringTexts texts(source);
  const auto visit = [&](const auto& self, const cJSON* item) -> void {
    if (cJSON_IsString(item)) {
      auto text = texts.next();
      if (text && item->valuestring != nullptr && text->size() != std::strlen(item->valuestring)) {
        cut_.emplace(item, std::move(*text));
      }
    }
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
      if (cJSON_IsObject(item)) texts.next();  // the member's name
      self(self, child);
    }
  };
  visit(visit, doc);
}

std::string_view SentStrings::text(const cJSON* item) const {
  if (auto it = cut_.find(item); it != cut_.end()) return it->second;
  return item->valuestring != nullptr ? item->valuestring : "";
}

std::string string_as_sent(const cJSON* doc, const cJSON* item, std::string_view source) {
  if (!cJSON_IsString(item)) return {};
  if (auto text = texts_from(doc, item, source).strings.next()) return std::move(*text);
  return item->valuestring;
}

}  // namespace faceattr
