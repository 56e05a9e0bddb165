// Turns an image into Base64 text with the platform's base64 tool, through a
// side file beside the image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/handles.h"
#include "common/status.h"

namespace faceattr {

// The side file with the tool's output, left on disk after the run.
struct SideFile {
  std::string path;  // the image path followed by "_base64"
  UniqueFd fd;       // open for reading and writing; reads use explicit offsets
};

// The side file's name for an image path.
std::string side_file_path(const std::string& image_path);

// The argument that makes the tool read `image_path` as a file, never as an
// option: a path beginning with '-' goes as "./-...".
std::string tool_argument(const std::string& image_path);

// Runs `base64` on the image (found through PATH, started without a shell)
// with its standard output in the side file, which is created or truncated
// first and never through a symbolic link. Fails when the side file cannot be
// made, or the tool cannot start or does not end with status 0.
Expected<SideFile> getbase64(const std::string& image_path);

// Reads the whole side file from its start, handing each block to `sink`.
// Gives the number of bytes read.
Expected<std::uint64_t> read_side_file(const SideFile& side, const std::function<void(std::string_view)>& sink);

}  // namespace faceattr
