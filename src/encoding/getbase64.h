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

class ToolWatch;

// How the tool ended, and whether it left a process of its own running.
struct ToolEnd {
  int status;
  bool left_running;
};

// The tool's output while the tool still writes it: the temporary file (a
// descriptor of its own; reads use explicit offsets), and the length that
// the tool's 76-column lines and the image's size foretell.
struct GrowingText {
  SideFile file;              // `size` is the length foretold
  std::uint64_t escaped = 0;  // the same, once escaped: each line end as two bytes
};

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
  // side file's name. Call once, and not after growing_text() gave a text.
  Expected<SideFile> wait(const SideFileReader& reader);

  // Waits until the tool has written its first line or ended. Where it is
  // still writing, its lines are 76 columns long (as GNU coreutils', busybox's
  // and toybox's are) and the image's size is known, gives the text as it
  // grows, for a body to be sent while the tool writes; otherwise nothing,
  // and wait() takes the text whole.
  Expected<std::optional<GrowingText>> growing_text();
  // For a growing text: waits until the file holds `want` bytes or the tool
  // has ended well; gives how many it holds. A tool that failed or went
  // quiet for the stall limit is a failure.
  Expected<std::uint64_t> wait_for_bytes(std::uint64_t want);
  // For a growing text read to its foretold end: waits for the tool's end,
  // checks that the text is as long as foretold, and puts it at the side
  // file's name, as wait() does.
  Expected<Done> finish();
  bool finished() const { return finished_; }
  // For a growing text whose body failed: ends the tool; nothing is put at
  // the side file's name.
  void abandon();
  // The same, for a text that is not as foretold; gives the failure.
  Failure not_foretold();
  // After the detection request: a growing text that the body did not read
  // to its end (the transfer failed, or the server answered early) is
  // finished all the same, so the side file is in place as after any run.
  Expected<Done> complete();

 private:
  Base64Job(std::string image_path, std::uint64_t image_size, TempFile output, pid_t pid, UndoEntry undo,
            std::chrono::seconds stall_limit);
  void end_tool();  // kills and reaps a tool still running

  std::string image_path_;
  TempFile output_;
  pid_t pid_;       // 0 once reaped
  UndoEntry undo_;  // the tool on the undo list, until reaped
  std::chrono::seconds stall_limit_;
  std::uint64_t image_size_;
  // For a growing text: the tool's watch, how it ended once reaped, the
  // size foretold, the file's size when it last grew and when that was.
  std::unique_ptr<ToolWatch> watch_;
  std::optional<Expected<ToolEnd>> ended_;
  std::uint64_t foretold_ = 0;  // 0: no growing text given
  std::uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point grew_at_;
  bool finished_ = false;
  bool abandoned_ = false;
};

// Starts the tool and waits for it, handing `reader` the file's bytes.
Expected<SideFile> getbase64(const std::string& image_path, const SideFileReader& reader,
                             std::chrono::seconds stall_limit = std::chrono::seconds(30));

}  // namespace faceattr
