/*
 * Decodes, checks, filters and writes UTF-8. One decoder serves the validity check and the message
 * filter: both step through the text by the length it returns. On 0 the check stops, while the
 * filter shows a '?' and moves on one byte.
 */
#include "common/text.h"

#include <algorithm>

namespace faceattr {

std::size_t utf8_character(std::string_view text, char32_t& code) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values past
  // U+10FFFF, so they end in the 0 below with stray continuation bytes.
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
  // Indexed by length, to refuse overlong forms the lead cannot reveal: e0 80 80 decodes to 0,
  // below 0x800. By now code has been written, so callers must go by the returned length.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

bool steers_terminal(char32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = 0;
    std::size_t length = utf8_character(text.substr(at), code);
    // A character that steers shows as one '?'; each byte that is no UTF-8
    // as one of its own.
    const bool shown_as_is = length > 0 && !steers_terminal(code);
    length = std::max<std::size_t>(length, 1);
    // The limit counts bytes read, not shown, and never splits a character: after 99 ASCII bytes
    // at limit 100, a two-byte one is left out whole and "..." follows.
    if (at + length > limit) break;
    if (shown_as_is) {
      shown.append(text.substr(at, length));
    } else {
      shown += '?';
    }
    at += length;
  }
  if (at < text.size()) shown += "...";
  return shown;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = utf8_character(text.substr(at), code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// U+20AC takes the three-byte branch: 0xe0 | 0x02, 0x80 | 0x02 and 0x80 | 0x2c give e2 82 ac.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace faceattr
