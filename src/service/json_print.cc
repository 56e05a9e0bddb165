#include "service/json_print.h"

#include <algorithm>
#include <cstdio>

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

// How many numbers `doc` holds before `item`, in document order; counts
// up to `item` and says whether it was reached.
bool count_numbers_before(const cJSON* doc, const cJSON* item, std::size_t& count) {
  if (doc == item) return true;
  if (cJSON_IsNumber(doc)) ++count;
  for (const cJSON* child = doc->child; child != nullptr; child = child->next) {
    if (count_numbers_before(child, item, count)) return true;
  }
  return false;
}

class Printer {
 public:
  Printer(NumberTexts numbers, bool formatted, const Redactor& secrets)
      : numbers_(numbers), formatted_(formatted), secrets_(secrets) {}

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

 private:
  void number(const cJSON* item) {
    if (const std::string_view text = numbers_.next(); !text.empty()) {
      out_ += text;
      return;
    }
    // Not reached for a document parsed from the source: cJSON's own text.
    const JsonText text(cJSON_PrintUnformatted(item));
    out_ += text ? text.get() : "null";
  }

  // As cJSON writes a string, and the characters that steer terminals as
  // escapes too.
  void string(const char* text) {
    out_ += '"';
    const std::string shown = secrets_.hide(text != nullptr ? text : "");
    const std::string_view rest(shown);
    for (std::size_t at = 0; at < rest.size();) {
      char32_t code = 0;
      std::size_t length = utf8_character(rest.substr(at), code);
      if (length == 0) {
        code = 0xfffd;
        length = 1;
      }
      switch (code) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (steers_terminal(code) || code == 0xfffd) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
            out_ += escape;
          } else {
            out_.append(rest.substr(at, length));
          }
      }
      at += length;
    }
    out_ += '"';
  }

  void array(const cJSON* item) {
    out_ += '[';
    ++depth_;
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
      value(child);
      if (child->next != nullptr) out_ += formatted_ ? ", " : ",";
    }
    out_ += ']';
    --depth_;
  }

  void object(const cJSON* item) {
    out_ += '{';
    ++depth_;
    if (formatted_) out_ += '\n';
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
      if (formatted_) out_.append(depth_, '\t');
      string(child->string);
      out_ += formatted_ ? ":\t" : ":";
      value(child);
      if (child->next != nullptr) out_ += ',';
      if (formatted_) out_ += '\n';
    }
    if (formatted_) out_.append(depth_ - 1, '\t');
    out_ += '}';
    --depth_;
  }

  NumberTexts numbers_;
  bool formatted_;
  const Redactor& secrets_;
  std::size_t depth_ = 0;
  std::string out_;
};

}  // namespace

std::string print_json(const cJSON* doc, const cJSON* item, std::string_view source, bool formatted,
                       const Redactor& secrets) {
  // The numbers before `item` are passed over. (The source's numbers after
  // the document, in text that cJSON's reader left unread, are never
  // reached.)
  NumberTexts numbers(source);
  std::size_t before = 0;
  count_numbers_before(doc, item, before);
  for (std::size_t i = 0; i < before; ++i) numbers.next();
  Printer printer(numbers, formatted, secrets);
  printer.value(item);
  return printer.take();
}

}  // namespace faceattr
