// The rules a transfer is watched by, over a clock the caller reads: when
// no byte has moved for the timeout, when too few have moved for as long,
// and when an upload's progress line is drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace faceattr {

using WatchClock = std::chrono::steady_clock;

// How slow a transfer may be: below this many bytes a second (up and down)
// for the timeout's length, it is ended, as curl's --speed-limit ends one.
inline constexpr long kSpeedFloorBytes = 1024;

// Ends a transfer once no byte has moved for the timeout (libcurl's own
// low-speed check averages over a window, and so notices a stall seconds
// late), or once it has moved fewer than kSpeedFloorBytes a second for as
// long (a server that dribbles a byte at a time). Connecting, the TLS
// handshake included, is bounded by the connect timeout instead: the rules
// apply once the request is under way.
class TransferWatch {
 public:
  enum class Verdict { kGoOn, kStalled, kTooSlow };

  // libcurl looks in about once a second while nothing moves; a look that
  // comes a hair before the timeout counts, or the stall would be noticed a
  // whole second late.
  static constexpr auto kLookSlack = std::chrono::milliseconds(100);

  TransferWatch(WatchClock::time_point start, WatchClock::duration stall_limit)
      : stall_limit_(stall_limit), moved_at_(start), under_way_at_(start) {}

  // One look at `now`: the body bytes moved up and down so far, and whether
  // the request is under way yet (at once on a connection used again).
  Verdict look(WatchClock::time_point now, std::int64_t moved, bool under_way);

 private:
  // Whether the last timeout's length moved fewer bytes than the floor.
  bool below_floor(WatchClock::time_point now);
  WatchClock::duration sample_every() const;

  WatchClock::duration stall_limit_;
  std::int64_t moved_ = 0;  // when it last changed
  WatchClock::time_point moved_at_;
  // What had moved when, a sample at most every `sample_every`, back to the
  // latest one at least a timeout old: the floor is held over the last
  // timeout's length, once the transfer has been under way for a second
  // more than that (a silence is the stall rule's).
  struct Sample {
    WatchClock::time_point at;
    std::int64_t moved;
  };
  std::deque<Sample> samples_;
  WatchClock::time_point under_way_at_;
};

// An upload's progress on one self-updating line of standard error, shown
// once the transfer has taken a second, redrawn at most five times a
// second; bytes count as sent once the system has taken them.
class ProgressLine {
 public:
  explicit ProgressLine(WatchClock::time_point start) : start_(start) {}
  // The line's text at `now`, where it is due to be drawn; empty where not.
  std::string due(WatchClock::time_point now, std::int64_t total, std::int64_t sent);
  // Draws it where due.
  void show(WatchClock::time_point now, std::int64_t total, std::int64_t sent);
  void clear() const;

 private:
  WatchClock::time_point start_;
  WatchClock::time_point shown_at_{};
  bool shown_ = false;
};

// "1.5 MiB", "300 KiB": a size for messages.
std::string amount(double bytes);

}  // namespace faceattr
