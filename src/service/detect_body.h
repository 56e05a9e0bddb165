// The detection request's body: a five-line JSON object around the image's
// Base64 text, laid out as cJSON's formatted printer lays it out.
#pragma once

#include <cstddef>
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
// bytes; gives the position after the last byte written.
char* escape_into(std::string_view text, char* out);

// A request body, in one buffer of its final size.
class Body {
 public:
  explicit Body(std::size_t size) : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// The body for a Base64 text held in memory.
Body detect_body(std::string_view base64_text);

// The body for the Base64 text in the side file, built straight from the
// file's bytes: the Base64 text is never held twice.
Expected<Body> detect_body(const SideFile& side);

}  // namespace faceattr
