// The detection request's body: a five-line JSON object around the image's
// Base64 text, laid out as cJSON's formatted printer lays it out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "encoding/getbase64.h"

namespace faceattr {

inline constexpr std::string_view kBodyHead = "{\n\t\"image\":\t\"";
inline constexpr std::string_view kBodyTail =
    "\",\n\t\"image_type\":\t\"BASE64\",\n\t\"face_field\":\t\"facetype,gender,age,beauty,emotion\"\n}";

// The length of `text` once written as a JSON string's contents: a line feed
// becomes backslash and n, and so on for quotes, backslashes and control bytes.
std::size_t escaped_length(std::string_view text);

// A byte escapes into at most six bytes, \u00XX.
inline constexpr std::size_t kLongestEscape = 6;

// Writes the bytes of `text` escaped at `out`, in order, as long as their
// escapes fit in its `room` bytes; gives how many bytes of the text it took
// and how many it wrote. (Bytes of the room past those may be overwritten.)
struct Escaped {
  std::size_t taken;
  std::size_t written;
};
Escaped escape_into(std::string_view text, char* out, std::size_t room);

// A request body, in one buffer of its final size.
class Body {
 public:
  explicit Body(std::size_t size) : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// The body for a Base64 text held in memory, whole: what the stream
// below gives block by block.
Body whole_body(std::string_view base64_text);

// The image's Base64 text, whole or still growing, with its length and its
// length once escaped, which the request states.
struct EncodedImage {
  Base64Job* text;
  std::uint64_t size;
  std::uint64_t escaped;
};

// The image's text as soon as a body can be sent from it: once the tool
// has written its first line of 76 columns, or else once it has ended well
// (its escaped length counted while it wrote). Call once.
Expected<EncodedImage> encoded_image(Base64Job& encoding);

// The body for the image's Base64 text, escaped block by block into
// libcurl's buffer as it is sent: one block in memory, whatever the image's
// size. While the tool still writes the text, each block waits for it, and
// the tail goes only once the tool has ended well with the text as long as
// foretold, so a text other than foretold never makes a whole body; if a
// whole text's file changes after it was measured, the stream fails rather
// than give a body of another length or text.
class BodyStream {
 public:
  static Expected<BodyStream> open(const EncodedImage& image);

  std::uint64_t size() const { return kBodyHead.size() + escaped_ + kBodyTail.size(); }
  // Writes the next bytes of the body, at most `room` of them, at `out`;
  // gives how many, 0 once the body is whole. While the text grows, it
  // gives what it has rather than wait to fill the room.
  Expected<std::size_t> read(char* out, std::size_t room);
  // Starts the body again from its first byte, for a request sent again;
  // fails if the file is no longer the one measured.
  Expected<Done> rewind();

 private:
  explicit BodyStream(const EncodedImage& image) : text_(image.text), text_size_(image.size), escaped_(image.escaped) {}
  // Reads the next block of the text into `block_`.
  Expected<Done> read_next_block();
  Expected<std::size_t> escape_block(char* out, std::size_t room);
  // The text is read to its end: it must end there, whole.
  Expected<Done> text_ends();
  Failure changed() const;
  // A text that escapes to another length than was foretold or counted.
  Failure not_as_measured() const;

  Base64Job* text_;
  std::uint64_t text_size_;
  std::uint64_t escaped_;   // the text's length once escaped
  std::uint64_t sent_ = 0;  // bytes of the body given so far
  std::uint64_t text_offset_ = 0;
  std::uint64_t escaped_made_ = 0;
  std::unique_ptr<char[]> block_;             // the text's bytes being escaped
  std::size_t block_size_ = 0;                // bytes read into it
  std::size_t block_at_ = 0;                  // of which escaped
  std::array<char, kLongestEscape> split_{};  // one escape, given in parts
  std::size_t split_size_ = 0;
  std::size_t split_at_ = 0;  // of which given
};

}  // namespace faceattr
