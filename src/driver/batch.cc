#include "driver/batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/messages.h"
#include "common/signals.h"
#include "driver/output.h"
#include "service/face_service.h"
#include "service/json_print.h"

namespace faceattr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyRetries = 3;
constexpr long kLongestPause = 300;

// The access token the batch's images carry, and the one new token that
// a refusal of it as invalid or expired may take.
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}

  // The token, and which one it is.
  std::pair<std::string, int> current() const {
    const std::lock_guard lock(mutex_);
    return {text_, generation_};
  }

  // After `generation` was refused: a new token from `session` unless one
  // was taken already; whether there is a newer token than that one.
  bool renew(int generation, const Session& session) {
    const std::lock_guard lock(mutex_);
    if (generation_ == generation && !renewed_) {
      renewed_ = true;
      if (auto token = post_access_token(session)) {
        text_ = std::move(*token);
        ++generation_;
      }
    }
    return generation_ != generation;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int generation_ = 0;
  bool renewed_ = false;
};

// The rate's pace: each detection request starts no sooner than one
// interval after the one before it, whichever job sends it.
class Pace {
 public:
  explicit Pace(const std::optional<Rate>& rate)
      : interval_(rate ? std::chrono::duration_cast<Clock::duration>(rate->per) / rate->count : Clock::duration{}) {}

  // (Without a rate the interval is 0: each request may start now.)
  void wait() {
    Clock::time_point start;
    {
      const std::lock_guard lock(mutex_);
      start = std::max(Clock::now(), next_);
      next_ = start + interval_;
    }
    std::this_thread::sleep_until(start);
  }

 private:
  Clock::duration interval_;
  std::mutex mutex_;
  Clock::time_point next_{};
};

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
std::string image_line(const std::string& image, const Outcome& outcome) {
  std::string line = "{\"image\":\"";
  append_json_text(line, hidden_from_messages(image));
  line += "\",\"status\":" + std::to_string(exit_code(outcome.status()));
  if (outcome.reply) {
    std::string reply = shown_reply(*outcome.reply, Output::kJson);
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

// Standard output's lines, each written whole by one job at a time, and the
// batch's tally, with its progress line on a terminal.
class Lines {
 public:
  Lines(std::size_t total, bool show_progress) : total_(total), show_progress_(show_progress) {}

  // False once standard output cannot be written: the batch stops.
  bool write(const std::string& image, const Outcome& outcome) {
    const std::string line = image_line(image, outcome);
    const std::lock_guard lock(mutex_);
    {
      // A signal now waits for the line to be out.
      SignalsHeld held;
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        failure_ = fail(ExitStatus::kOutput, std::string("cannot write to standard output: ") + std::strerror(errno));
        return false;
      }
    }
    const ExitStatus status = outcome.status();
    if (status == ExitStatus::kSuccess) {
      ++result_.succeeded;
    } else {
      ++result_.failed[status];
    }
    show_progress();
    return true;
  }

  void clear_progress() {
    const std::lock_guard lock(mutex_);
    if (shown_) clear_progress_line();
  }

  const std::optional<Failure>& failure() const { return failure_; }
  const BatchResult& result() const { return result_; }

 private:
  // Redrawn at most five times a second, and at the last image.
  void show_progress() {
    if (!show_progress_) return;
    const auto now = Clock::now();
    long failed = 0;
    for (const auto& [status, count] : result_.failed) failed += count;
    const auto done = static_cast<std::size_t>(result_.succeeded + failed);
    if (shown_ && done != total_ && now - shown_at_ < std::chrono::milliseconds(200)) return;
    progress_line(std::to_string(done) + "/" + std::to_string(total_) + " images, " + std::to_string(failed) +
                  " failed");
    shown_ = true;
    shown_at_ = now;
  }

  std::mutex mutex_;
  const std::size_t total_;
  const bool show_progress_;
  BatchResult result_;
  std::optional<Failure> failure_;
  bool shown_ = false;
  Clock::time_point shown_at_{};
};

// What the jobs share.
struct Work {
  const std::vector<std::string>& images;
  std::atomic<std::size_t> next{0};
  Token& token;
  Pace& pace;
  Lines& lines;
  std::chrono::seconds stall_limit;
};

// One try of the image, as a single run makes it.
Outcome try_image(const Session& session, Work& work, const std::string& image, const std::string& token) {
  Outcome outcome;
  auto encoding = Base64Job::start(image, work.stall_limit);
  if (!encoding) {
    outcome.failure = encoding.error();
    return outcome;
  }
  auto encoded = encoded_image(*encoding);
  if (!encoded) {
    outcome.failure = encoded.error();
    return outcome;
  }
  work.pace.wait();
  auto reply = post_faceMatch(session, token, *encoded, UploadProgress::kNone);
  // The first failure decides, as in a single run.
  if (!reply) outcome.failure = reply.error();
  if (auto completed = encoding->complete(); !completed && !outcome.failure) outcome.failure = completed.error();
  if (reply) outcome.reply = std::move(*reply);
  return outcome;
}

// The image tried until it is done with: again with a new token where its
// token was refused, and again later where the service was busy.
// (A try again with a new token is no busy retry: the busy image still has
// its three.)
Outcome send_image(const Session& session, Work& work, const std::string& image) {
  for (int busy_retry = 0;;) {
    auto [token, generation] = work.token.current();
    Outcome outcome = try_image(session, work, image, token);
    // (The batch takes one new token: a second refusal finds none newer.)
    if (!outcome.failure && outcome.reply && refuses_token(*outcome.reply) && work.token.renew(generation, session)) {
      continue;
    }
    const Failure* why = outcome.why();
    if (why == nullptr || why->status != ExitStatus::kBusy) return outcome;
    const long pause = busy_pause(busy_retry++, why->retry_after);
    if (pause < 0) return outcome;
    std::this_thread::sleep_for(std::chrono::seconds(pause));
  }
}

void run_job(const Session& session, Work& work) {
  for (;;) {
    const std::size_t at = work.next.fetch_add(1);
    if (at >= work.images.size()) return;
    const std::string& image = work.images[at];
    if (!work.lines.write(image, send_image(session, work, image))) return;
  }
}

}  // namespace

long busy_pause(int retry, long retry_after) {
  if (retry >= kBusyRetries || retry_after > kLongestPause) return -1;
  return std::max(1L << retry, retry_after);
}

std::string batch_summary(const BatchResult& result) {
  long failed = 0;
  std::string statuses;
  for (const auto& [status, count] : result.failed) {
    failed += count;
    statuses +=
        (statuses.empty() ? "" : ", ") + std::to_string(count) + " with status " + std::to_string(exit_code(status));
  }
  const long images = result.succeeded + failed;
  return std::to_string(images) + (images == 1 ? " image: " : " images: ") + std::to_string(result.succeeded) +
         " succeeded, " + std::to_string(failed) + " failed" + (statuses.empty() ? "" : " (" + statuses + ")");
}

Expected<BatchResult> run_batch(const std::vector<std::string>& images, Settings settings) {
  const auto jobs = static_cast<std::size_t>(std::min<long>(settings.jobs, static_cast<long>(images.size())));
  const std::chrono::seconds stall_limit(settings.timeout_seconds);
  const bool show_progress = ::isatty(STDERR_FILENO) == 1 && !settings.verbose;
  Pace pace(settings.rate);

  // One session a job: libcurl does not share a connection between threads.
  // The first job's is the one the token came over.
  std::vector<Session> sessions;
  while (sessions.size() < jobs) {
    auto session = Session::open(settings);
    if (!session) return session.error();
    sessions.push_back(std::move(*session));
  }
  auto first_token = post_access_token(sessions.front());
  if (!first_token) return first_token.error();
  Token token(std::move(*first_token));

  Lines lines(images.size(), show_progress);
  Work work{images, {}, token, pace, lines, stall_limit};
  {
    std::vector<std::jthread> running;
    for (std::size_t job = 0; job < jobs; ++job) {
      running.emplace_back([&work, &session = sessions[job]] { run_job(session, work); });
    }
  }
  lines.clear_progress();
  if (lines.failure()) return *lines.failure();
  return lines.result();
}

}  // namespace faceattr
