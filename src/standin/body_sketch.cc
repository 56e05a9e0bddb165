#include "standin/standin.h"

namespace standin {

void BodySketch::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!in_string_) {
      keep(c);
      if (c == '"') {
        in_string_ = true;
        is_value_ = after_colon_;
        text_.clear();
        check_ = Base64Check();
        decoded_ = 0;
        marked_ = false;
      }
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') after_colon_ = c == ':';
      continue;
    }
    if (escape_ == 0 && c == '"') {
      in_string_ = false;
      // A member's value may be the image; a name is kept. A short value
      // that begins as the mark does is written as a long one that is no
      // Base64, so that the check never takes it for the mark of another.
      if (!is_value_ || (text_.size() <= keep_ && !marked_)) {
        for (const char kept : text_) keep(kept);
      } else {
        for (const char kept : "\\u0001" + std::to_string(long_strings_.size())) keep(kept);
        long_strings_.push_back(!marked_ && check_.ok());
      }
      keep(c);
      continue;
    }
    if (text_.size() <= (is_value_ ? keep_ : kMaxSketch)) text_ += c;
    decode(c);
  }
}

// One character of the string, decoded, to the check.
void BodySketch::take(char c) {
  if (decoded_++ == 0 && c == '\x01') marked_ = true;
  check_.take(c);
}

void BodySketch::refuse() {
  ++decoded_;
  check_.refuse();
}

// The string's characters, escapes decoded, to the check.
void BodySketch::decode(char c) {
  if (escape_ == 0) {
    if (c == '\\') {
      escape_ = 1;
    } else {
      take(c);
    }
    return;
  }
  if (escape_ == 1) {
    escape_ = 0;
    switch (c) {
      case 'n': take('\n'); break;
      case 'r': take('\r'); break;
      case '/': take('/'); break;
      case 'u':
        escape_ = 2;
        code_ = 0;
        break;
      default: refuse(); break;
    }
    return;
  }
  // \uXXXX: four hex digits, from the third state on.
  code_ = code_ * 16 +
          static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  if (++escape_ < 6) return;
  escape_ = 0;
  if (code_ < 0x80) {
    take(static_cast<char>(code_));
  } else {
    refuse();
  }
}

void BodySketch::keep(char c) {
  if (sketch_.size() < kMaxSketch) sketch_ += c;
}

Request BodySketch::sketched(Request request) const {
  request.body = sketch_;
  request.long_strings = long_strings_;
  return request;
}

}  // namespace standin
