#include "driver/whole_lines.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/signals.h"

namespace faceattr {
namespace {

// How often a pipe that must drain before a long line is looked at again:
// poll(2) says a pipe is writable once one page is free, not the room a line
// needs.
constexpr std::chrono::milliseconds kDrainLook{2};

constexpr short kGone = POLLERR | POLLHUP | POLLNVAL;

std::string output_error(int error) { return std::string("cannot write to standard output: ") + std::strerror(error); }

}  // namespace

WholeLines::WholeLines(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  pipe_ = S_ISFIFO(st.st_mode);
  regular_ = S_ISREG(st.st_mode);
  has_reader_ = pipe_ || S_ISSOCK(st.st_mode);
}

Expected<Done> WholeLines::write(std::string_view line) const {
  if (pipe_) wait_for_room(line.size());
  // A signal now waits for the line to be out, which it is at once: the
  // pipe has room for it.
  const SignalsHeld held;
  return write_all(line);
}

Expected<Done> WholeLines::write_all(std::string_view line) const {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    if (regular_ && written > 0) {
      // Taken back, so that the file ends with a whole line: where nothing
      // stands after what this line wrote (another writer appending to the
      // same file would have).
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      struct stat st {};
      const auto begun = static_cast<off_t>(end - static_cast<off_t>(written));
      if (begun >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == end && ::ftruncate(fd_, begun) == 0) {
        ::lseek(fd_, begun, SEEK_SET);
      }
    }
    return fail(ExitStatus::kOutput, output_error(error));
  }
  return Done{};
}

void WholeLines::wait_for_room(std::size_t size) const {
#ifdef F_GETPIPE_SZ
  const int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
  if (capacity < 0) return;
  if (size > static_cast<std::size_t>(capacity)) {
    // Grown to fit it, as far as the system lets an ordinary user
    // (/proc/sys/fs/pipe-max-size, 1 MiB by default); past that the line
    // goes as the reader takes it.
    const int grown = ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (grown < 0 || static_cast<std::size_t>(grown) < size) return;
  }
  for (;;) {
    pollfd output{fd_, POLLOUT, 0};
    if (::poll(&output, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A reader that has gone is the write's to report.
    if ((output.revents & kGone) != 0) return;
    // A line of up to PIPE_BUF bytes goes whole into the page that is free.
    // A longer one waits for the pipe to be empty: the pages that unread
    // bytes hold cannot be told apart from outside, and an empty pipe takes
    // up to its capacity at once.
    if (size <= PIPE_BUF) return;
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread == 0) return;
    std::this_thread::sleep_for(kDrainLook);
  }
#else
  (void)size;
#endif
}

bool WholeLines::wait_for_reader_gone(int wake) const {
  pollfd watched[2] = {{fd_, 0, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if ((watched[1].revents & (POLLIN | kGone)) != 0) return false;
    if ((watched[0].revents & kGone) != 0) return true;
  }
}

}  // namespace faceattr
