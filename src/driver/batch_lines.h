// A batch's output: each image's line of JSON, written whole by one job at
// a time, and the tally, with its progress line on a terminal.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "common/status.h"
#include "driver/batch.h"
#include "driver/batch_shared.h"
#include "driver/whole_lines.h"
#include "service/replies.h"

namespace faceattr::batch {

// What became of one image.
struct Outcome {
  std::optional<DetectionReply> reply;
  std::optional<Failure> failure;

  ExitStatus status() const {
    if (failure) return failure->status;
    return reply && reply->refused ? reply->refused->status : ExitStatus::kSuccess;
  }
  const Failure* why() const { return failure ? &*failure : reply && reply->refused ? &*reply->refused : nullptr; }
};

// The image's line of JSON, with its line end.
std::string image_line(const std::string& image, const Outcome& outcome);

// Standard output's lines, each written whole by one job at a time, and the
// batch's tally, with its progress line on a terminal.
class Lines {
 public:
  Lines(std::optional<std::size_t> total, bool show_progress);

  // False once standard output cannot be written: the batch stops, and no
  // line is written after the one that failed.
  bool write(const std::string& line, ExitStatus status);

  // Watches for the reader of standard output to go, where it can (a pipe
  // or a socket), until `wake` can be read: its going stops the batch as a
  // failed write would, between lines.
  void watch_reader(int wake);
  bool reader_can_go() const { return output_.has_reader(); }

  // The list of names could not be read: the batch stops.
  void list_failed(Failure failure);

  void clear_progress();

  const Stopping& stopping() const { return stopping_; }
  const std::optional<Failure>& failure() const { return failure_; }
  const BatchResult& result() const { return result_; }

 private:
  // Redrawn at most five times a second, and at the last image.
  void show_progress();

  const WholeLines output_;
  Stopping stopping_;
  std::mutex mutex_;
  const std::optional<std::size_t> total_;
  const bool show_progress_;
  BatchResult result_;
  std::optional<Failure> failure_;
  bool shown_ = false;
  Clock::time_point shown_at_{};
};

}  // namespace faceattr::batch
