// The detection request's body: a five-line JSON object around the image's
// Base64 text, laid out as cJSON's formatted printer lays it out.
#pragma once

#include <sys/stat.h>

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

// Writes `text` escaped at `out`, which has room for escaped_length(text)
// bytes.
void escape_into(std::string_view text, char* out);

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

// The body for a Base64 text held in memory.
Body detect_body(std::string_view base64_text);

// The image's Base64 text in its side file, with the text's length once
// escaped, which the request states; or the text while the tool still
// writes it, with the lengths its lines foretell.
struct EncodedImage {
  SideFile side;
  std::uint64_t escaped = 0;
  Base64Job* growing = nullptr;  // the tool, while it writes
};

// The image's text as soon as a body can be sent from it: once the tool
// has written its first line of 76 columns, or else once it has ended well
// (its escaped length counted while it wrote). Call once.
Expected<EncodedImage> encoded_image(Base64Job& encoding);

// The body for the Base64 text in the side file, escaped block by block as
// it is sent: a few blocks in memory, whatever the image's size. Its length
// is measured first, so the request can state it; if the file changes after
// that, the stream fails rather than give a body of another length or text.
class BodyStream {
 public:
  // `escaped` is the side file's length once escaped, as its reader
  // counted it.
  static Expected<BodyStream> open(const SideFile& side, std::uint64_t escaped);
  // The body for `image`, which may still be growing: then each block waits
  // for the tool to write it, and the tail goes only once the tool has ended
  // well with the text as long as foretold, so a text other than foretold
  // never makes a whole body.
  static Expected<BodyStream> open(const EncodedImage& image);

  std::uint64_t size() const { return kBodyHead.size() + escaped_ + kBodyTail.size(); }
  // Writes the next bytes of the body, at most `room` of them, at `out`;
  // gives how many, 0 once the body is whole.
  Expected<std::size_t> read(char* out, std::size_t room);
  // Starts the body again from its first byte, for a request sent again;
  // fails if the file is no longer the one measured.
  Expected<Done> rewind();

 private:
  BodyStream(const SideFile& side, std::uint64_t file_size, std::uint64_t escaped, timespec modified,
             Base64Job* growing = nullptr)
      : side_(&side), file_size_(file_size), escaped_(escaped), modified_(modified), growing_(growing) {}
  // Whether the tool still writes the file.
  bool growing() const { return growing_ != nullptr && !growing_->finished(); }
  // The tool's end, once the text has been read to its foretold end.
  Expected<Done> finish_growing();
  // Escapes the next block of the file into `pending_`.
  Expected<Done> escape_next_block();
  // Whether the file is still what was measured, now that it has been read.
  bool unchanged() const;
  Failure changed() const;
  // A growing text that is not as foretold: the tool is ended.
  Failure not_foretold() const;

  const SideFile* side_;
  std::uint64_t file_size_;
  std::uint64_t escaped_;  // the file's length once escaped
  timespec modified_;
  Base64Job* growing_;
  std::uint64_t sent_ = 0;  // bytes of the body given so far
  std::uint64_t file_offset_ = 0;
  std::uint64_t escaped_made_ = 0;
  std::unique_ptr<char[]> block_;  // the file's bytes being escaped
  std::string pending_;            // escaped bytes not given yet
  std::size_t pending_at_ = 0;
};

}  // namespace faceattr
