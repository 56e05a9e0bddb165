#include "service/detect_body.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/text.h"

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
  return reinterpret_cast<Bytes16>((v < 0x20) & (v != '\b') & (v != '\f') & (v != '\n') & (v != '\r') & (v != '\t'));
}

bool any16(Bytes16 mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The first lane that holds in a mask where one does.
std::size_t first_lane(Bytes16 mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  const auto in_half = [](std::uint64_t half) {
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(half) : std::countl_zero(half);
    return static_cast<std::size_t>(bits) / 8;
  };
  return halves[0] != 0 ? in_half(halves[0]) : 8 + in_half(halves[1]);
}

// The sum of the sixteen lanes.
std::size_t sum16(Bytes16 v) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < kLanes; ++i) sum += v[i];
  return sum;
}

// The bytes a byte takes once escaped.
constexpr std::size_t escape_size(unsigned char c) { return long_escape(c) ? kLongestEscape : special(c) ? 2 : 1; }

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
    length += escape_size(byte) - 1;
  }
  return length;
}

Escaped escape_into(std::string_view text, char* out, std::size_t room) {
  const char* p = text.data();
  const char* const end = p + text.size();
  char* o = out;
  char* const out_end = out + room;
  const auto lanes = static_cast<std::ptrdiff_t>(kLanes);
  while (p < end) {
    // Base64 text is long runs of plain bytes between line feeds: sixteen
    // go at a time, stored whole even where one of them is to be escaped,
    // whose escape is then written over the rest.
    while (end - p >= lanes && out_end - o >= lanes) {
      const Bytes16 v = load16(p);
      std::memcpy(o, &v, kLanes);
      const Bytes16 mask = special16(v);
      if (any16(mask)) {
        const std::size_t plain = first_lane(mask);
        p += plain;
        o += plain;
        break;
      }
      p += kLanes;
      o += kLanes;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (static_cast<std::size_t>(out_end - o) < escape_size(c)) break;
    if (!special(c)) {
      *o++ = *p++;
      continue;
    }
    *o++ = '\\';
    if (long_escape(c)) {
      static constexpr char kHex[] = "0123456789abcdef";
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 0xf];
    } else {
      *o++ = short_escape(c);
    }
    ++p;
  }
  return {static_cast<std::size_t>(p - text.data()), static_cast<std::size_t>(o - out)};
}

namespace {

// A body with its head and tail in place, and room between them for
// `escaped` bytes of escaped text.
Body framed_body(std::size_t escaped) {
  Body body(kBodyHead.size() + escaped + kBodyTail.size());
  std::copy(kBodyHead.begin(), kBodyHead.end(), body.data());
  std::copy(kBodyTail.begin(), kBodyTail.end(), body.data() + kBodyHead.size() + escaped);
  return body;
}

}  // namespace

Body whole_body(std::string_view base64_text) {
  const std::size_t escaped = escaped_length(base64_text);
  Body body = framed_body(escaped);
  escape_into(base64_text, body.data() + kBodyHead.size(), escaped);
  return body;
}

namespace {

// The text is read a block at a time, about what each of libcurl's calls
// takes while the tool writes: at 24 MiB, blocks of 64 KiB cost 4% more CPU
// time than these, and ones of 256 or 512 KiB the same.
constexpr std::size_t kStreamBlock = std::size_t{1} << 17;

}  // namespace

Expected<EncodedImage> encoded_image(Base64Job& encoding) {
  std::uint64_t counted = 0;
  auto length = encoding.length([&](std::string_view block) { counted += escaped_length(block); });
  if (!length) return length.error();
  // Base64 text escapes only its line ends, each into two bytes.
  const std::uint64_t escaped = length->line_ends ? length->bytes + *length->line_ends : counted;
  return EncodedImage{&encoding, length->bytes, escaped};
}

Expected<BodyStream> BodyStream::open(const EncodedImage& image) {
  BodyStream stream(image);
  if (!image.text->unchanged()) return stream.changed();
  return stream;
}

Expected<Done> BodyStream::rewind() {
  // A file changed since it was measured would only be sent again to fail.
  if (!text_->unchanged()) return changed();
  sent_ = 0;
  text_offset_ = 0;
  escaped_made_ = 0;
  block_size_ = 0;  // (block_at_ and split_at_ are set with these)
  split_size_ = 0;
  return Done{};
}

Failure BodyStream::changed() const {
  return fail(ExitStatus::kEncoding, "side file " + shown_path(text_->path()) + " changed while it was read");
}

Failure BodyStream::not_as_measured() const {
  return text_->state() == Base64Job::State::kWriting ? text_->not_foretold() : changed();
}

Expected<Done> BodyStream::read_next_block() {
  if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kStreamBlock);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamBlock, text_size_ - text_offset_));
  auto n = text_->read_at(text_offset_, block_.get(), want);
  if (!n) return n.error();
  if (*n == 0) return changed();  // shorter than measured
  block_size_ = *n;
  block_at_ = 0;
  text_offset_ += *n;
  return Done{};
}

// Escapes what is left of the block straight into `out`, held to the length
// the request states. An escape that the room cannot take whole is made
// aside, to be given in parts.
Expected<std::size_t> BodyStream::escape_block(char* out, std::size_t room) {
  const std::uint64_t unmade = escaped_ - escaped_made_;
  const std::string_view rest(block_.get() + block_at_, block_size_ - block_at_);
  const auto [taken, written] = escape_into(rest, out, static_cast<std::size_t>(std::min<std::uint64_t>(room, unmade)));
  block_at_ += taken;
  escaped_made_ += written;
  if (taken < rest.size()) {
    // The next byte's escape did not fit: the text is longer once escaped
    // than the request states, or the room is full and it goes in parts.
    const auto split = escape_into(rest.substr(taken, 1), split_.data(), split_.size());
    if (split.written > unmade - written) return not_as_measured();
    split_size_ = split.written;
    split_at_ = 0;
    block_at_ += split.taken;
    escaped_made_ += split.written;
  }
  return written;
}

// A growing text becomes whole here, once the tool has ended well with the
// text foretold; a whole one must still be the one measured, so that a
// changed file never makes a whole body.
Expected<Done> BodyStream::text_ends() {
  char more;
  auto n = text_->read_at(text_offset_, &more, 1);
  if (!n) return n.error();
  if (*n != 0 || !text_->unchanged()) return changed();
  return Done{};
}

Expected<std::size_t> BodyStream::read(char* out, std::size_t room) {
  const std::uint64_t text_end = kBodyHead.size() + escaped_;
  std::size_t given = 0;
  const auto give = [&](std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), room - given);
    std::memcpy(out + given, bytes.data(), n);
    given += n;
    sent_ += n;
    return n;
  };
  while (given < room && sent_ < size()) {
    if (sent_ < kBodyHead.size()) {
      give(kBodyHead.substr(sent_));
    } else if (split_at_ < split_size_) {
      split_at_ += give(std::string_view(split_.data() + split_at_, split_size_ - split_at_));
    } else if (block_at_ < block_size_) {
      auto written = escape_block(out + given, room - given);
      if (!written) return written.error();
      given += *written;
      sent_ += *written;
    } else if (text_offset_ < text_size_) {
      // What a growing text has goes at once: the next block may wait for
      // the tool, and the server may answer what it has first.
      if (given > 0 && text_->state() == Base64Job::State::kWriting) break;
      if (auto next = read_next_block(); !next) return next.error();
    } else {
      // The whole text is read. One that escapes shorter than measured ends
      // before the body does.
      if (sent_ < text_end) return not_as_measured();
      if (sent_ == text_end) {
        if (auto ended = text_ends(); !ended) return ended.error();
      }
      give(kBodyTail.substr(sent_ - text_end));
    }
  }
  return given;
}

}  // namespace faceattr
