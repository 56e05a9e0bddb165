#include "encoding/getbase64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/text.h"
#include "encoding/image_checks.h"

namespace faceattr {
namespace {

constexpr std::size_t kReadBlock = 1 << 16;
// The tool's lines, where it foretells the text's length.
constexpr std::uint64_t kColumns = 76;

Failure encoding_error(std::string text) { return fail(ExitStatus::kEncoding, std::move(text)); }

Failure unreadable_side_file(const std::string& path) {
  return encoding_error("cannot read side file " + shown_path(path) + ": " + std::strerror(errno));
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Hands `reader` the job's text from its start to its end, block by block.
Expected<Done> read_to_end(Base64Job& job, const SideFileReader& reader) {
  auto block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  for (std::uint64_t offset = 0;;) {
    auto n = job.read_at(offset, block.get(), kReadBlock);
    if (!n) return n.error();
    if (*n == 0) return Done{};
    reader(std::string_view(block.get(), *n));
    offset += *n;
  }
}

}  // namespace

std::string side_file_path(const std::string& image_path) { return image_path + "_base64"; }

Expected<std::size_t> read_side_file_at(int fd, const std::string& path, char* into, std::size_t size,
                                        std::uint64_t offset) {
  ssize_t n;
  while ((n = ::pread(fd, into, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  if (n < 0) return unreadable_side_file(path);
  return static_cast<std::size_t>(n);
}

Expected<Base64Job> getbase64(const std::string& image_path, std::chrono::seconds stall_limit) {
  auto image = check_image(image_path);
  if (!image) return image.error();
  const std::string side_path = side_file_path(image_path);
  auto standing = check_side_file_name(side_path, *image);
  if (!standing) return standing.error();

  // (Made with the image's permissions less the umask.)
  auto output = TempFile::create(side_path, "side file", ExitStatus::kEncoding, image->mode & 0666);
  if (!output) return output.error();
  auto tool = Base64Tool::start(image_path, output->fd());
  if (!tool) return tool.error();
  Base64Job job(image_path, image->size, std::move(*output), UniqueFd(), std::move(*tool), stall_limit);
  // The old side file is moved aside at once, which costs a rename, and
  // removed once the body has gone, while the reply is awaited: freeing a
  // large file costs the kernel milliseconds. The name stays empty until the
  // new text is whole. What cannot be moved is left for the rename to
  // replace.
  if (*standing) {
    if (auto aside = TempFile::take(side_path, "side file", ExitStatus::kEncoding))
      job.old_text_.emplace(std::move(*aside));
  }
  job.name_cleared_ = !*standing || job.old_text_;
  return job;
}

Expected<Base64Job> Base64Job::of_file(SideFile side) {
  Base64Job job("", 0, std::nullopt, std::move(side.fd), std::nullopt, std::chrono::seconds(0));
  job.side_path_ = std::move(side.path);
  job.state_ = State::kWhole;
  job.length_ = Length{side.size, std::nullopt};
  if (auto noted = job.note_time(); !noted) return noted.error();
  return job;
}

Base64Job::Base64Job(std::string image_path, std::uint64_t image_size, std::optional<TempFile> output, UniqueFd whole,
                     std::optional<Base64Tool> tool, std::chrono::seconds stall_limit)
    : image_path_(std::move(image_path)),
      side_path_(side_file_path(image_path_)),
      image_size_(image_size),
      output_(std::move(output)),
      whole_(std::move(whole)),
      tool_(std::move(tool)),
      stall_limit_(stall_limit),
      grew_at_(std::chrono::steady_clock::now()) {}

Base64Job::Base64Job(Base64Job&& other) noexcept
    : image_path_(std::move(other.image_path_)),
      side_path_(std::move(other.side_path_)),
      image_size_(other.image_size_),
      output_(std::move(other.output_)),
      whole_(std::move(other.whole_)),
      tool_(std::move(other.tool_)),
      stall_limit_(other.stall_limit_),
      state_(other.state_),
      failure_(std::move(other.failure_)),
      length_(other.length_),
      seen_(other.seen_),
      grew_at_(other.grew_at_),
      modified_(other.modified_),
      old_text_(std::move(other.old_text_)),
      name_cleared_(other.name_cleared_) {}

Base64Job::~Base64Job() = default;

Failure Base64Job::failed(Failure failure) {
  if (tool_) tool_->end();
  state_ = State::kFailed;
  failure_ = failure;
  return failure;
}

Failure Base64Job::not_foretold() {
  return failed(encoding_error("base64's text for " + shown_path(image_path_) +
                               " is not as its first line and the image's size foretold (" +
                               std::to_string(length_ ? length_->bytes : 0) + " bytes in lines of 76 columns)"));
}

Expected<Done> Base64Job::note_time() {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return failed(unreadable_side_file(side_path_));
  modified_ = st.st_mtim;
  return Done{};
}

bool Base64Job::unchanged() const {
  if (state_ != State::kWhole) return true;  // a growing text is checked by its length as it comes
  struct stat st {};
  return ::fstat(fd(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == length_->bytes && modified_ &&
         same_time(st.st_mtim, *modified_);
}

Expected<std::uint64_t> Base64Job::wait_for_bytes(std::uint64_t want) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return failed(unreadable_side_file(side_path_));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > seen_) {
      seen_ = size;
      grew_at_ = Clock::now();
      tool_->wrote();
    }
    if (tool_->reaped()) {
      if (auto verdict = tool_->verdict(); !verdict) return failed(verdict.error());
      return size;
    }
    if (size >= want) return size;
    // A tool that stopped, or reads an image on a stalled mount, would hold
    // the run for ever: `timeout` bounds its silence as it bounds a
    // transfer's.
    const auto quiet = Clock::now() - grew_at_;
    if (quiet >= stall_limit_) {
      // A tool that ended while nobody looked wrote all it had.
      if (tool_->wait(std::chrono::milliseconds(0))) continue;
      return failed(encoding_error("base64 wrote nothing for " + std::to_string(stall_limit_.count()) + " s"));
    }
    tool_->wait(std::chrono::ceil<std::chrono::milliseconds>(stall_limit_ - quiet));
  }
}

Expected<Done> Base64Job::become_whole(std::uint64_t size) {
  if (length_ && size != length_->bytes) return not_foretold();
  if (size == 0) return failed(encoding_error("base64 wrote nothing for image " + shown_path(image_path_)));
  if (auto renamed = output_->rename_over_target(name_cleared_); !renamed) return failed(renamed.error());
  if (!length_) length_ = Length{size, std::nullopt};
  // A text read to its end as the tool wrote it has its time from now; a
  // foretold one from its last read, so that a rewrite after that shows.
  if (!modified_) {
    if (auto noted = note_time(); !noted) return noted.error();
  }
  state_ = State::kWhole;
  return Done{};
}

Expected<std::size_t> Base64Job::read_at(std::uint64_t offset, char* into, std::size_t size) {
  if (state_ == State::kFailed) return *failure_;
  if (state_ == State::kWriting) {
    // A foretold text waits for whole blocks, and at its end for the tool's
    // end; one not foretold reads what there is once the tool has ended.
    const bool at_end = length_ && offset >= length_->bytes;
    const std::uint64_t want = at_end    ? std::numeric_limits<std::uint64_t>::max()
                               : length_ ? std::min(offset + size, length_->bytes)
                                         : offset + size;
    auto have = wait_for_bytes(want);
    if (!have) return have.error();
    if (tool_->reaped() && (at_end || *have <= offset)) {
      if (auto whole = become_whole(*have); !whole) return whole.error();
      return std::size_t{0};
    }
  }
  // (The file ends where the text does; the reader asks for no more than
  // the length it was given.)
  auto n = read_side_file_at(fd(), side_path_, into, size, offset);
  if (!n) return failed(n.error());
  // The last read of a foretold text: what the file is when the tool ends
  // must match this.
  if (state_ == State::kWriting && length_ && offset + *n == length_->bytes) {
    if (auto noted = note_time(); !noted) return noted.error();
  }
  return n;
}

Expected<Base64Job::Length> Base64Job::length(const SideFileReader& reader) {
  // Lines of 76 columns: the text is L = 4 * ceil(n / 3) characters in
  // ceil(L / 76) lines, each with its line end. A text of one line is done
  // in no time; a file system that gives no size (and a text whole from
  // the start, which has no image) foretells nothing.
  const std::uint64_t characters = (image_size_ + 2) / 3 * 4;
  if (characters > kColumns) {
    // A failure fails the job and ends its tool: the read below gives it.
    (void)wait_for_bytes(kColumns + 1);
    char first[kColumns + 1];
    if (!tool_->reaped()) {  // else whole already: read as it stands
      auto n = read_side_file_at(fd(), side_path_, first, sizeof first, 0);
      if (!n) return failed(n.error());
      if (*n == sizeof first && std::memchr(first, '\n', kColumns) == nullptr && first[kColumns] == '\n') {
        const std::uint64_t lines = (characters + kColumns - 1) / kColumns;
        length_ = Length{characters + lines, lines};
        return *length_;
      }
    }
  }
  if (auto read = read_to_end(*this, reader); !read) return read.error();
  return *length_;
}

Expected<Done> Base64Job::complete() {
  if (state_ != State::kWriting) return Done{};
  auto size = wait_for_bytes(std::numeric_limits<std::uint64_t>::max());
  if (!size) return size.error();
  return become_whole(*size);
}

SideFile Base64Job::side_file() {
  const std::uint64_t size = length_ ? length_->bytes : 0;
  return SideFile{side_path_, output_ ? output_->release_fd() : std::move(whole_), size};
}

Expected<SideFile> encode_to_end(const std::string& image_path, const SideFileReader& reader,
                                 std::chrono::seconds stall_limit) {
  auto job = getbase64(image_path, stall_limit);
  if (!job) return job.error();
  if (auto read = read_to_end(*job, reader); !read) return read.error();
  return job->side_file();
}

}  // namespace faceattr
