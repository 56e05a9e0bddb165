/*
 * Keeps a batch's jobs in step: they share one token, one stop flag and one timetable of request
 * starts, and pauses are slept outside the locks.
 */
#include "driver/batch_shared.h"

#include <algorithm>
#include <thread>

namespace faceattr::batch {

std::pair<std::string, int> Token::current() const {
  const std::lock_guard lock(mutex_);
  return {text_, generation_};
}

// The lock is held through fetch, so other jobs wait for its result. If two jobs were refused with
// generation 0, the first fetches and makes it 1; the second finds 1 and returns true without
// fetching. A failed fetch still uses up the one renewal.
bool Token::renew(int generation, const std::function<Expected<std::string>()>& fetch) {
  const std::lock_guard lock(mutex_);
  if (generation_ == generation && !renewed_) {
    renewed_ = true;
    if (auto token = fetch()) {
      text_ = std::move(*token);
      ++generation_;
    }
  }
  return generation_ != generation;
}

bool Stopping::sleep_until(Clock::time_point when) const {
  for (;;) {
    if (stopped()) return false;
    const auto now = Clock::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(when - now, kLook));
  }
}

bool Pace::wait(const Stopping& stopping) {
  Clock::time_point start;
  {
    const std::lock_guard lock(mutex_);
    // Each caller reserves its own start: with a 500 ms interval, three jobs arriving together on
    // an idle pace get 0, 500 and 1000 ms.
    start = std::max(Clock::now(), next_);
    next_ = start + interval_;
  }
  return stopping.sleep_until(start);
}

}  // namespace faceattr::batch
