// Turns an image into Base64 text with the platform's base64 tool, through a
// side file beside the image.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/temp_file.h"
#include "common/unique_fd.h"
#include "encoding/base64_tool.h"

namespace faceattr {

// The side file with the tool's output, left on disk after the run.
struct SideFile {
  std::string path;        // the image path followed by "_base64"
  UniqueFd fd;             // this run's own file; reads use explicit offsets
  std::uint64_t size = 0;  // the bytes the tool wrote, as read back
};

// Takes the side file's bytes in order, block by block.
using SideFileReader = std::function<void(std::string_view)>;

std::string side_file_path(const std::string& image_path);

// The Base64 text of one image, given at any offset as the tool writes it.
// The tool writes into a new temporary file beside the side file's name,
// which replaces that name only once the tool has ended well: the name
// never holds a partial encoding, a file linked at it is never written
// through, and runs on one image at once each read their own text.
class Base64Job {
 public:
  enum class State {
    kWriting,  // the tool is at work
    kWhole,    // the tool ended well; the text stands at the side file's name
    kFailed,   // nothing was put at the side file's name; reads give why
  };
  // The text's length, and its line ends where its first line foretold them.
  struct Length {
    std::uint64_t bytes;
    std::optional<std::uint64_t> line_ends;
  };

  // (Started by getbase64, below.)
  friend Expected<Base64Job> getbase64(const std::string& image_path, std::chrono::seconds stall_limit);
  // A text that is already whole in `side`.
  static Expected<Base64Job> of_file(SideFile side);

  Base64Job(Base64Job&& other) noexcept;
  Base64Job& operator=(Base64Job&&) = delete;
  ~Base64Job();  // a tool still running is ended

  // Waits until the text's length is known, and gives it. Where the tool is
  // still writing when its first line is in, that line is 76 columns long
  // (as GNU coreutils', busybox's and toybox's are) and the image's size is
  // known, the length is foretold and the tool writes on; otherwise the
  // text is read to its end as the tool writes it, handed to `reader`
  // block by block, so that reading it costs no time after the tool's end
  // (a text whole from the start is read the same way). Call once.
  Expected<Length> length(const SideFileReader& reader);

  // Gives up to `size` bytes of the text at `offset` (asked within its
  // length, once that is known), waiting while the tool writes them; 0
  // only at the text's end, which a text reaches once whole: the tool ended
  // well, and wrote what was foretold. A failure, here or of the tool,
  // fails the job, whose tool is then ended.
  Expected<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t size);

  // Fails the job: the text is not as its first line and the image's size
  // foretold.
  Failure not_foretold();
  // After the detection request: a text that the body did not read to its
  // end (the transfer failed, or the server answered early) is taken to
  // its end all the same, so that the side file is in place as after any
  // run. Nothing more for a job that failed.
  Expected<Done> complete();

  // Removes what stood at the side file's name before the job: called once
  // the body has gone, while the reply is awaited, as freeing a large file
  // costs the kernel milliseconds.
  void drop_old_text() { old_text_.reset(); }

  State state() const { return state_; }
  // False where a whole text's file is no longer as it was when its last
  // bytes were read: its length or its time of change moved.
  bool unchanged() const;
  const std::string& path() const { return side_path_; }
  // The whole text's file, handed on.
  SideFile side_file();

 private:
  Base64Job(std::string image_path, std::uint64_t image_size, std::optional<TempFile> output, UniqueFd whole,
            std::optional<Base64Tool> tool, std::chrono::seconds stall_limit);
  int fd() const { return output_ ? output_->fd() : whole_.get(); }
  // The one wait on the tool: until the file holds `want` bytes or the tool
  // has ended well; gives how many it holds. A tool that failed or stayed
  // quiet for the stall limit fails the job.
  Expected<std::uint64_t> wait_for_bytes(std::uint64_t want);
  // The tool has ended well with `size` bytes written: checked against what
  // was foretold, and put at the side file's name.
  Expected<Done> become_whole(std::uint64_t size);
  Failure failed(Failure failure);
  Expected<Done> note_time();

  std::string image_path_;
  std::string side_path_;
  std::uint64_t image_size_;
  std::optional<TempFile> output_;  // the tool's file, until whole
  UniqueFd whole_;                  // a text whole from the start
  std::optional<Base64Tool> tool_;
  std::chrono::seconds stall_limit_;
  State state_ = State::kWriting;
  std::optional<Failure> failure_;
  std::optional<Length> length_;
  // The file's size when it last grew, and when that was.
  std::uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point grew_at_;
  // When the file last changed, as its last bytes were read.
  std::optional<timespec> modified_;
  std::optional<TempFile> old_text_;  // what stood at the side file's name, moved aside
  bool name_cleared_ = false;         // nothing stood at the name, or it was moved aside
};

// The image's encoding, begun: checks that the image is a readable regular
// file and that nothing but a regular file stands at the side file's name,
// then starts the tool. What stood at the name is moved aside at once and
// removed by drop_old_text(), or when the job ends. The side file is never
// more readable than the image. A tool that writes nothing for
// `stall_limit` fails the job.
Expected<Base64Job> getbase64(const std::string& image_path, std::chrono::seconds stall_limit);

// Reads up to `size` bytes of the side file `path` (open as `fd`) at
// `offset`; gives how many, 0 at its end.
Expected<std::size_t> read_side_file_at(int fd, const std::string& path, char* into, std::size_t size,
                                        std::uint64_t offset);

// Starts the tool and reads its text to the end, handing `reader` the
// file's bytes as the tool writes them: the text whole, where a run streams
// it into its request instead.
Expected<SideFile> encode_to_end(const std::string& image_path, const SideFileReader& reader,
                                 std::chrono::seconds stall_limit = std::chrono::seconds(30));

}  // namespace faceattr
