#include "driver/batch.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/open_files.h"
#include "common/unique_fd.h"
#include "driver/batch_lines.h"
#include "driver/batch_shared.h"
#include "encoding/getbase64.h"
#include "service/face_service.h"

namespace faceattr {
namespace {

using batch::Clock;
using batch::Lines;
using batch::Outcome;
using batch::Pace;
using batch::Stopping;
using batch::Token;

constexpr int kBusyRetries = 3;
constexpr long kLongestPause = 300;

// One try of an image, its reply as it came.
struct Attempt {
  Expected<SentDetection> sent;                        // or the first failure up to the reply
  std::optional<Failure> tool_failure = std::nullopt;  // the tool's, once its text was sent

  // The reply parsed; the first failure decides, as in a single run.
  Outcome read() && {
    Outcome outcome;
    if (!sent) {
      outcome.failure = sent.error();
    } else if (auto reply = read_faceMatch(std::move(*sent))) {
      outcome.reply = std::move(*reply);
    } else {
      outcome.failure = reply.error();
    }
    if (!outcome.failure) outcome.failure = std::move(tool_failure);
    return outcome;
  }
};

// An image to send, its tool started already where a job began it while
// its own image went out.
struct Next {
  Inputs::Input input;
  std::optional<Expected<Base64Job>> encoding = std::nullopt;
};

// The images whose tools were started ahead, at most one for each job, for
// whichever job is free first: a job's tool runs while another image
// uploads and awaits its reply, and no image waits behind a busy job.
class Ahead {
 public:
  explicit Ahead(std::size_t most) : most_(most) {}

  // The next image: one started ahead, or else the next of `inputs`; none
  // once the list has ended and no other job is starting one ahead (a job
  // that went then would leave that image to jobs that may all be busy).
  Expected<std::optional<Next>> take(Inputs& inputs) {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (!started_.empty()) {
          Next next = std::move(started_.front());
          started_.pop_front();
          return std::optional<Next>(std::move(next));
        }
      }
      auto input = inputs.next();
      if (!input) return input.error();
      if (*input) return std::optional<Next>(Next{std::move(**input)});
      std::unique_lock lock(mutex_);
      started_or_none_.wait(lock, [&] { return starting_ == 0 || !started_.empty(); });
      if (started_.empty()) return std::optional<Next>();
    }
  }

  // Starts the tool of the next image at hand (none where the list would
  // have to be read, which may wait), where there is room; a refused image
  // goes ahead as it is.
  void start_next(Inputs& inputs, std::chrono::seconds stall_limit) {
    {
      const std::lock_guard lock(mutex_);
      if (started_.size() + starting_ >= most_) return;
      ++starting_;
    }
    std::optional<Next> next;
    if (auto input = inputs.next_at_hand()) {
      next.emplace(Next{std::move(*input)});
      if (!next->input.refused) next->encoding.emplace(getbase64(next->input.name, stall_limit));
    }
    const std::lock_guard lock(mutex_);
    --starting_;
    if (next) started_.push_back(std::move(*next));
    started_or_none_.notify_all();
  }

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::deque<Next> started_;
  std::size_t starting_ = 0;  // taken from the inputs, not yet in started_
  std::condition_variable started_or_none_;
};

// What the jobs share.
struct Work {
  Inputs& inputs;
  Token& token;
  Pace& pace;
  Lines& lines;
  Ahead& ahead;
  std::chrono::seconds stall_limit;
  // Held from a reply's parse to its line's end: one reply at a time is
  // parsed and printed (a parse costs up to 40 times the reply's size), the
  // others wait as the bytes that came, so that a batch's memory does not
  // grow with its jobs.
  std::mutex one_reply;
};

// One try of the image, as a single run makes it, with its tool started
// already where `started` has it; none where the batch stopped before its
// request. The next image's tool starts as this one's request goes.
std::optional<Attempt> try_image(const Session& session, Work& work, const std::string& image, const std::string& token,
                                 std::optional<Expected<Base64Job>> started) {
  auto encoding = started ? std::move(*started) : getbase64(image, work.stall_limit);
  if (!encoding) return Attempt{encoding.error()};
  auto encoded = encoded_image(*encoding);
  if (!encoded) return Attempt{encoded.error()};
  work.ahead.start_next(work.inputs, work.stall_limit);
  if (!work.pace.wait(work.lines.stopping())) return std::nullopt;
  Attempt attempt{send_faceMatch(session, token, *encoded, UploadProgress::kNone)};
  if (auto completed = encoding->complete(); !completed) attempt.tool_failure = completed.error();
  return attempt;
}

// The image tried until it is done with (again with a new token where its
// token was refused, and again later where the service was busy), then its
// line written; false once the batch is to stop. (A try again with a new
// token is no busy retry: the busy image still has its three.)
bool send_image(const Session& session, Work& work, const std::string& image,
                std::optional<Expected<Base64Job>> started) {
  for (int busy_retry = 0;;) {
    if (work.lines.stopping().stopped()) return false;
    auto [token, generation] = work.token.current();
    std::optional<Attempt> attempt = try_image(session, work, image, token, std::exchange(started, std::nullopt));
    if (!attempt) return false;
    std::unique_lock one_reply(work.one_reply);
    Outcome outcome = std::move(*attempt).read();
    // (The batch takes one new token: a second refusal finds none newer.)
    if (!outcome.failure && outcome.reply && refuses_token(*outcome.reply) &&
        work.token.renew(generation, [&] { return post_access_token(session); })) {
      continue;
    }
    if (const Failure* why = outcome.why(); why != nullptr && why->status == ExitStatus::kBusy) {
      if (const long pause = busy_pause(busy_retry++, why->retry_after); pause >= 0) {
        outcome = {};
        one_reply.unlock();
        if (!work.lines.stopping().sleep_until(Clock::now() + std::chrono::seconds(pause))) return false;
        continue;
      }
    }
    const std::string line = image_line(image, outcome);
    const ExitStatus status = outcome.status();
    outcome = {};
    return work.lines.write(line, status);
  }
}

void run_job(const Session& session, Work& work) {
  for (;;) {
    auto next = work.ahead.take(work.inputs);
    if (!next) {
      work.lines.list_failed(next.error());
      return;
    }
    if (!*next) return;
    const Inputs::Input& image = (*next)->input;
    if (image.refused) {
      Outcome refused;
      refused.failure = image.refused;
      if (!work.lines.write(image_line(image.name, refused), refused.status())) return;
    } else if (!send_image(session, work, image.name, std::move((*next)->encoding))) {
      return;
    }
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
         " succeeded, " + std::to_string(failed) + " failed" + (statuses.empty() ? "" : " (" + statuses + ")") +
         (result.skipped ? "; " + std::to_string(*result.skipped) + " skipped, done before" : "");
}

Expected<BatchResult> run_batch(Inputs& inputs, Settings settings) {
  const auto jobs = static_cast<std::size_t>(
      std::min<long>(settings.jobs, inputs.total() ? static_cast<long>(*inputs.total()) : settings.jobs));
  // Nothing to send: nothing is asked for.
  auto none = inputs.none();
  if (!none) return none.error();
  if (*none) return BatchResult{};
  const std::chrono::seconds stall_limit(settings.timeout_seconds);
  const bool show_progress = ::isatty(STDERR_FILENO) == 1 && !settings.verbose;
  Pace pace(settings.rate);
#ifdef M_ARENA_MAX
  // glibc gives each thread an arena of its own, which keeps what a reply's
  // parse freed for that thread alone: 32 jobs would hold 32 parses' worth.
  // One arena for all lets the next parse reuse it.
  ::mallopt(M_ARENA_MAX, 1);
#endif

  if (auto room = make_room_for(static_cast<long>(jobs)); !room) return room.error();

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

  Lines lines(inputs.total(), show_progress);
  Ahead ahead(jobs);
  Work work{inputs, token, pace, lines, ahead, stall_limit, {}};
  {
    // Told by its pipe's end when the jobs are done.
    int ends[2];
    if (lines.reader_can_go() && ::pipe2(ends, O_CLOEXEC) != 0) {
      return fail(ExitStatus::kTransfer, std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const UniqueFd done_read(lines.reader_can_go() ? ends[0] : -1);
    UniqueFd done_write(lines.reader_can_go() ? ends[1] : -1);
    std::jthread watcher;
    if (lines.reader_can_go()) watcher = std::jthread([&lines, fd = done_read.get()] { lines.watch_reader(fd); });
    {
      std::vector<std::jthread> running;
      for (std::size_t job = 0; job < jobs; ++job) {
        running.emplace_back([&work, &session = sessions[job]] { run_job(session, work); });
      }
    }
    done_write.reset();
  }
  lines.clear_progress();
  if (lines.failure()) return *lines.failure();
  return lines.result();
}

}  // namespace faceattr
