// Standard output as a batch writes it: each line whole or not at all,
// whatever stops the batch (a full disk, a signal while the reader has
// stopped reading, a reader that has gone).
#pragma once

#include <string_view>

#include "common/status.h"

namespace faceattr {

class WholeLines {
 public:
  explicit WholeLines(int fd);

  // Writes `line`, with the signals that end the program held while it goes.
  // Into a pipe, only once the pipe has room for all of it (grown to fit it
  // where the system lets it), so that a signal never leaves part of it
  // behind; a line larger than the largest pipe the system allows goes as
  // the reader takes it. Into a regular file, a line that could not be
  // written whole (a full disk) is taken back: the file is cut to where
  // the line began, unless something was written after it since.
  Expected<Done> write(std::string_view line) const;

  // Whether the reader can go before the batch ends: a pipe or a socket.
  bool has_reader() const { return has_reader_; }

  // Waits until the reader has gone (true), or until `wake` can be read
  // (false). For an output that has no reader, waits for `wake` alone.
  bool wait_for_reader_gone(int wake) const;

 private:
  Expected<Done> write_all(std::string_view line) const;
  // Waits until a pipe can take `size` bytes at once, or has failed.
  void wait_for_room(std::size_t size) const;

  int fd_;
  bool pipe_ = false;
  bool regular_ = false;
  bool has_reader_ = false;
};

}  // namespace faceattr
