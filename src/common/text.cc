#include "common/text.h"

#include <algorithm>

namespace faceattr {
namespace {

// The length of the printable UTF-8 character at the start of `text`, or 0
// where there is none: a malformed or overlong sequence, a surrogate, or a
// C1 control (U+0080 to U+009F), which some terminals obey.
std::size_t utf8_character(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  if (code <= 0x9f) return 0;
  return length;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte >= 0x20 && byte < 0x7f ? 1 : utf8_character(text.substr(at));
    if (at + std::max<std::size_t>(length, 1) > limit) break;
    if (length == 0) {
      shown += '?';
      length = 1;
    } else {
      shown.append(text.substr(at, length));
    }
    at += length;
  }
  if (at < text.size()) shown += "...";
  return shown;
}

}  // namespace faceattr
