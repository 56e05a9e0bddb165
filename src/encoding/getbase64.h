// Turns an image into Base64 text with the platform's base64 tool, through a
// side file beside the image.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/handles.h"
#include "common/status.h"
#include "common/temp_file.h"
#include "common/undo.h"

namespace faceattr {

// The side file with the tool's output, left on disk after the run.
struct SideFile {
  std::string path;        // the image path followed by "_base64"
  UniqueFd fd;             // this run's own file; reads use explicit offsets
  std::uint64_t size = 0;  // the bytes the tool wrote, as read back
};

// Reads up to `size` bytes of the side file `path` (open as `fd`) at
// `offset`; gives how many, 0 at its end.
Expected<std::size_t> read_side_file_at(int fd, const std::string& path, char* into, std::size_t size,
                                        std::uint64_t offset);

// Takes the side file's bytes in order, block by block.
using SideFileReader = std::function<void(std::string_view)>;

std::string side_file_path(const std::string& image_path);

// The argument that makes the tool read `image_path` as a file, never as an
// option: a path beginning with '-' goes as "./-...".
std::string tool_argument(const std::string& image_path);

// The base64 tool at work on one image. The tool writes into a new
// temporary file beside the side file's name, which replaces that name only
// once the tool has ended well: the name never holds a partial encoding, a
// file linked at it is never written through, and runs on one image at once
// each read their own text.
class Base64Job {
 public:
  // Checks that the image is a readable regular file and that nothing but a
  // regular file stands at the side file's name, then starts the tool (found
  // through PATH, started without a shell, with no FACEATTR_ variables in its
  // environment). The side file is never more readable than the image.
  // A tool that writes nothing for `stall_limit` is ended.
  static Expected<Base64Job> start(const std::string& image_path, std::chrono::seconds stall_limit);

  Base64Job(Base64Job&& other) noexcept;
  Base64Job& operator=(Base64Job&&) = delete;
  ~Base64Job();  // a tool still running is ended

  // Waits for the tool, meanwhile handing `reader` the file's bytes as the
  // tool writes them, so that reading them back costs no time after the
  // tool's end; once it has ended with status 0, puts its output at the
  // side file's name. Call once.
  Expected<SideFile> wait(const SideFileReader& reader);

 private:
  Base64Job(std::string image_path, TempFile output, pid_t pid, UndoEntry undo, std::chrono::seconds stall_limit)
      : image_path_(std::move(image_path)),
        output_(std::move(output)),
        pid_(pid),
        undo_(std::move(undo)),
        stall_limit_(stall_limit) {}
  void end_tool();  // kills and reaps a tool still running

  std::string image_path_;
  TempFile output_;
  pid_t pid_;       // 0 once reaped
  UndoEntry undo_;  // the tool on the undo list, until reaped
  std::chrono::seconds stall_limit_;
};

// Starts the tool and waits for it, handing `reader` the file's bytes.
Expected<SideFile> getbase64(const std::string& image_path, const SideFileReader& reader,
                             std::chrono::seconds stall_limit = std::chrono::seconds(30));

}  // namespace faceattr
