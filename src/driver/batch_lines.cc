/*
 * Turns an image's outcome into one line of JSON and writes it, keeping the tally, the progress
 * line and the reason a batch stopped. Jobs hand the text from image_line to Lines::write, which
 * writes, counts and redraws under one mutex. A failed write, a reader that has gone or an
 * unreadable list sets the stopping flag, after which write takes no further line.
 */
#include "driver/batch_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/messages.h"
#include "common/text.h"
#include "driver/inputs.h"
#include "driver/output.h"
#include "service/json_print.h"

namespace faceattr::batch {

std::string image_line(const std::string& image, const Outcome& outcome) {
  std::string line = "{\"image\":\"";
  const std::string shown = hidden_from_messages(image);
  append_json_text(line, shown);
  // A name that is not UTF-8 shows as \ufffd where it is not: its bytes
  // too, so that the line names its file exactly (not where they hold a
  // secret).
  if (shown == image && !is_utf8(image)) line += "\",\"image_base64\":\"" + name_base64(image);
  // The leading quote closes whichever string is still open: the name or, where it was added, its
  // bytes.
  line += "\",\"status\":" + std::to_string(exit_code(outcome.status()));
  if (outcome.reply) {
    std::string reply = shown_reply(*outcome.reply, Output::kJson);
    // A line end kept here would split the image's object over two lines.
    if (reply.ends_with('\n')) reply.pop_back();
    line += ",\"reply\":" + reply;
  }
  if (const Failure* why = outcome.why()) {
    line += ",\"error\":\"";
    append_json_text(line, hidden_from_messages(why->message));
    line += '"';
  }
  return line + "}\n";
}

Lines::Lines(std::optional<std::size_t> total, bool show_progress)
    : output_(STDOUT_FILENO), total_(total), show_progress_(show_progress) {}

bool Lines::write(const std::string& line, ExitStatus status) {
  const std::lock_guard lock(mutex_);
  if (stopping_.stopped()) return false;
  if (auto written = output_.write(line); !written) {
    stopping_.stop();
    // failure_ is still empty here: whoever else sets it stops the batch before taking the mutex,
    // so the check above would have returned.
    failure_ = written.error();
    return false;
  }
  if (status == ExitStatus::kSuccess) {
    ++result_.succeeded;
  } else {
    ++result_.failed[status];
  }
  show_progress();
  return true;
}

void Lines::watch_reader(int wake) {
  if (!output_.wait_for_reader_gone(wake)) return;
  // Stops before taking the mutex, so that jobs see it even while a write holds the mutex.
  stopping_.stop();
  const std::lock_guard lock(mutex_);
  if (!failure_)
    failure_ = fail(ExitStatus::kOutput, std::string("cannot write to standard output: ") + std::strerror(EPIPE));
}

void Lines::list_failed(Failure failure) {
  stopping_.stop();
  const std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
}

void Lines::clear_progress() {
  const std::lock_guard lock(mutex_);
  if (shown_) clear_progress_line();
}

void Lines::show_progress() {
  if (!show_progress_) return;
  const auto now = Clock::now();
  long failed = 0;
  for (const auto& [status, count] : result_.failed) failed += count;
  const auto done = static_cast<std::size_t>(result_.succeeded + failed);
  // The first count is drawn at once. Without a total, done never equals total_, so the 200 ms
  // alone decide.
  if (shown_ && done != total_ && now - shown_at_ < std::chrono::milliseconds(200)) return;
  // (A list read as the batch goes has no total until its end.)
  const std::string count = total_ ? std::to_string(done) + "/" + std::to_string(*total_) + " images"
                                   : std::to_string(done) + (done == 1 ? " image" : " images");
  progress_line(count + ", " + std::to_string(failed) + " failed");
  shown_ = true;
  shown_at_ = now;
}

}  // namespace faceattr::batch
