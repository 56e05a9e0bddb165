#include "service/detect_body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace faceattr {
namespace {

// A byte written as an escape: a control byte, a quote or a backslash.
constexpr bool special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// A control byte without a short escape, written as \u00XX.
constexpr bool long_escape(unsigned char c) {
  return c < 0x20 && c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t';
}

// Sixteen bytes tested side by side (GCC and Clang vector extensions, which
// become SSE2 on x86-64 and NEON on Arm). A lane of a mask is all ones where
// the test holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Bytes16);

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Bytes16 special16(Bytes16 v) { return reinterpret_cast<Bytes16>((v < 0x20) | (v == '"') | (v == '\\')); }

Bytes16 long_escape16(Bytes16 v) {
  return reinterpret_cast<Bytes16>((v < 0x20) & (v != '\b') & (v != '\f') & (v != '\n') & (v != '\r') &
                                   (v != '\t'));
}

bool any16(Bytes16 mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The sum of the sixteen lanes.
std::size_t sum16(Bytes16 v) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < kLanes; ++i) sum += v[i];
  return sum;
}

char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return static_cast<char>(c);  // '"' and '\\'
  }
}

}  // namespace

std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  // Lane counters of extra bytes, each at most 5 a round, emptied before
  // they can pass 255.
  while (end - p >= static_cast<std::ptrdiff_t>(kLanes)) {
    Bytes16 extra{};
    for (int round = 0; round < 50 && end - p >= static_cast<std::ptrdiff_t>(kLanes); ++round, p += kLanes) {
      const Bytes16 v = load16(p);
      extra += (special16(v) & 1) + (long_escape16(v) & 4);
    }
    length += sum16(extra);
  }
  for (; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    length += special(byte) + 4 * long_escape(byte);
  }
  return length;
}

char* escape_into(std::string_view text, char* out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Base64 text is long runs of plain bytes between line feeds.
    const char* run_end = p;
    while (end - run_end >= static_cast<std::ptrdiff_t>(kLanes) && !any16(special16(load16(run_end)))) {
      run_end += kLanes;
    }
    while (run_end < end && !special(static_cast<unsigned char>(*run_end))) ++run_end;
    out = std::copy(p, run_end, out);
    if (run_end == end) break;
    const auto c = static_cast<unsigned char>(*run_end);
    *out++ = '\\';
    if (long_escape(c)) {
      static constexpr char kHex[] = "0123456789abcdef";
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xf];
    } else {
      *out++ = short_escape(c);
    }
    p = run_end + 1;
  }
  return out;
}

// A body with its head and tail in place, and room between them for
// `escaped` bytes of escaped text.
Body framed_body(std::size_t escaped) {
  Body body(kBodyHead.size() + escaped + kBodyTail.size());
  std::copy(kBodyHead.begin(), kBodyHead.end(), body.data());
  std::copy(kBodyTail.begin(), kBodyTail.end(), body.data() + kBodyHead.size() + escaped);
  return body;
}

// The same for a body of any size, which may not fit in memory.
Expected<Body> allocate_framed_body(std::size_t escaped) {
  try {
    return framed_body(escaped);
  } catch (const std::bad_alloc&) {
    const std::size_t size = kBodyHead.size() + escaped + kBodyTail.size();
    return fail(ExitStatus::kEncoding, "not enough memory for a request body of " + std::to_string(size) + " bytes");
  }
}

Body detect_body(std::string_view base64_text) {
  Body body = framed_body(escaped_length(base64_text));
  escape_into(base64_text, body.data() + kBodyHead.size());
  return body;
}

Expected<Body> detect_body(const SideFile& side) {
  // A first pass measures the escaped text, so that the body is allocated
  // once at its final size.
  std::size_t escaped = 0;
  auto measured = read_side_file(side, [&](std::string_view block) { escaped += escaped_length(block); });
  if (!measured) return measured.error();

  auto body = allocate_framed_body(escaped);
  if (!body) return body.error();
  char* out = body->data() + kBodyHead.size();
  char* const tail = out + escaped;
  bool overflow = false;
  auto filled = read_side_file(side, [&](std::string_view block) {
    // A file that grew since it was measured must not write past the buffer;
    // only near its end is a block measured again.
    const auto room = static_cast<std::size_t>(tail - out);
    if (overflow || (block.size() * 6 > room && escaped_length(block) > room)) {
      overflow = true;
      return;
    }
    out = escape_into(block, out);
  });
  if (!filled) return filled.error();
  if (overflow || out != tail || *filled != *measured) {
    return fail(ExitStatus::kEncoding, "side file " + side.path + " changed while it was read");
  }
  return body;
}

}  // namespace faceattr
