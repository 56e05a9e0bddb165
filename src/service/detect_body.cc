#include "service/detect_body.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace faceattr {
namespace {

// How many bytes each byte takes once escaped; 1 for those written as they are.
constexpr std::array<unsigned char, 256> kEscapedSize = [] {
  std::array<unsigned char, 256> sizes{};
  for (std::size_t c = 0; c < sizes.size(); ++c) sizes[c] = c < 0x20 ? 6 : 1;  // \u00XX
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) sizes[c] = 2;
  return sizes;
}();

constexpr char kShortEscape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return static_cast<char>(c);  // '"' and '\\'
  }
}

bool plain(char c) { return kEscapedSize[static_cast<unsigned char>(c)] == 1; }

}  // namespace

std::size_t escaped_length(std::string_view text) {
  std::size_t length = 0;
  for (char c : text) length += kEscapedSize[static_cast<unsigned char>(c)];
  return length;
}

char* escape_into(std::string_view text, char* out) {
  auto it = text.begin();
  while (it != text.end()) {
    // Base64 text is long runs of plain bytes between line feeds.
    const auto run_end = std::find_if_not(it, text.end(), plain);
    out = std::copy(it, run_end, out);
    if (run_end == text.end()) break;
    const auto c = static_cast<unsigned char>(*run_end);
    *out++ = '\\';
    if (kEscapedSize[c] == 2) {
      *out++ = kShortEscape(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xf];
    }
    it = run_end + 1;
  }
  return out;
}

std::string detect_body(std::string_view base64_text) {
  std::string body(kBodyHead.size() + escaped_length(base64_text) + kBodyTail.size(), '\0');
  char* out = std::copy(kBodyHead.begin(), kBodyHead.end(), body.data());
  out = escape_into(base64_text, out);
  std::copy(kBodyTail.begin(), kBodyTail.end(), out);
  return body;
}

Expected<std::string> detect_body(const SideFile& side) {
  // A first pass measures the escaped text, so that the body is allocated
  // once at its final size and the Base64 text is never held twice.
  std::size_t escaped = 0;
  auto measured = read_side_file(side, [&](std::string_view block) { escaped += escaped_length(block); });
  if (!measured) return measured.error();

  std::string body(kBodyHead.size() + escaped + kBodyTail.size(), '\0');
  char* out = std::copy(kBodyHead.begin(), kBodyHead.end(), body.data());
  char* const tail = body.data() + kBodyHead.size() + escaped;
  bool overflow = false;
  auto filled = read_side_file(side, [&](std::string_view block) {
    if (overflow || escaped_length(block) > static_cast<std::size_t>(tail - out)) {
      overflow = true;
      return;
    }
    out = escape_into(block, out);
  });
  if (!filled) return filled.error();
  if (overflow || out != tail || *filled != *measured) {
    return fail(ExitStatus::kEncoding, "side file " + side.path + " changed while it was read");
  }
  std::copy(kBodyTail.begin(), kBodyTail.end(), out);
  return body;
}

}  // namespace faceattr
