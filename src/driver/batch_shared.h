// What a batch's jobs share to keep in step: the access token, whether the
// batch is stopping, and the rate's pace.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/settings.h"
#include "common/status.h"

namespace faceattr::batch {

using Clock = std::chrono::steady_clock;

// The access token the batch's images carry, and the one new token that
// a refusal of it as invalid or expired may take.
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}

  // The token, and which one it is.
  std::pair<std::string, int> current() const;

  // After `generation` was refused: a new token from `fetch` unless one
  // was taken already; whether there is a newer token than that one.
  bool renew(int generation, const std::function<Expected<std::string>()>& fetch);

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int generation_ = 0;
  bool renewed_ = false;
};

// Whether the batch is to stop: once standard output has failed, or its
// reader has gone, no job starts or repeats a request, and every pause ends
// at once.
class Stopping {
 public:
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

  // Sleeps until `when`; false where the batch stopped first. (Short sleeps,
  // not a timed wait: a timed wait takes an absolute time, which a shifted
  // clock, as faketime gives it, puts out of reach.)
  bool sleep_until(Clock::time_point when) const;

 private:
  static constexpr std::chrono::milliseconds kLook{20};
  std::atomic<bool> stopped_{false};
};

// The rate's pace: each detection request starts no sooner than one
// interval after the one before it, whichever job sends it.
class Pace {
 public:
  explicit Pace(const std::optional<Rate>& rate)
      : interval_(rate ? std::chrono::duration_cast<Clock::duration>(rate->per) / rate->count : Clock::duration{}) {}

  // (Without a rate the interval is 0: each request may start now.) False
  // where the batch stopped first.
  bool wait(const Stopping& stopping);

 private:
  Clock::duration interval_;
  std::mutex mutex_;
  Clock::time_point next_{};
};

}  // namespace faceattr::batch
