/*
 * Judges a transfer's pace and words its upload progress purely from the times and byte counts
 * passed in. Each look records movement for the stall rule first, because the floor rule then
 * samples that stored count. Progress state is separate, and its rate averages from the start.
 */
#include "service/watch.h"

#include <algorithm>
#include <cstdio>

#include "common/messages.h"

namespace faceattr {

TransferWatch::Verdict TransferWatch::look(WatchClock::time_point now, std::int64_t moved, bool under_way) {
  // Looks before the request is under way keep restarting the stall timer, so connecting never
  // counts towards it.
  if (!under_way || moved != moved_) {
    moved_ = moved;
    moved_at_ = now;
  } else if (now - moved_at_ + kLookSlack >= stall_limit_) {
    return Verdict::kStalled;
  }
  if (!under_way) {
    under_way_at_ = now;
    samples_.clear();
  } else if (below_floor(now)) {
    return Verdict::kTooSlow;
  }
  return Verdict::kGoOn;
}

WatchClock::duration TransferWatch::sample_every() const {
  // A 60 s limit gives 600 ms; a 5 s one gives 100 ms, not 50, which bounds the samples kept.
  return std::max<WatchClock::duration>(std::chrono::milliseconds(100), stall_limit_ / 100);
}

bool TransferWatch::below_floor(WatchClock::time_point now) {
  if (samples_.empty() || now - samples_.back().at >= sample_every()) samples_.push_back({now, moved_});
  while (samples_.size() > 1 && samples_[1].at <= now - stall_limit_) samples_.pop_front();
  if (now - under_way_at_ + kLookSlack < stall_limit_ + std::chrono::seconds(1)) return false;
  const double seconds = std::chrono::duration<double>(stall_limit_).count();
  // With a 10 s limit, fewer than 10240 bytes since the front sample is too slow.
  return static_cast<double>(moved_ - samples_.front().moved) < kSpeedFloorBytes * seconds;
}

std::string ProgressLine::due(WatchClock::time_point now, std::int64_t total, std::int64_t sent) {
  if (total <= 0 || now - start_ < std::chrono::seconds(1)) return {};
  if (shown_ && now - shown_at_ < std::chrono::milliseconds(200)) return {};
  shown_ = true;
  shown_at_ = now;
  // At least 1 after the check above, so the division is sound.
  const double seconds = std::chrono::duration<double>(now - start_).count();
  return "sent " + amount(static_cast<double>(sent)) + " of " + amount(static_cast<double>(total)) + " (" +
         amount(static_cast<double>(sent) / seconds) + "/s)";
}

void ProgressLine::show(WatchClock::time_point now, std::int64_t total, std::int64_t sent) {
  if (const std::string line = due(now, total, sent); !line.empty()) progress_line(line);
}

void ProgressLine::clear() const {
  if (shown_) clear_progress_line();
}

std::string amount(double bytes) {
  char text[32];
  // 307200 gives "300 KiB"; 300 rounds to "0 KiB".
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
  }
  return text;
}

}  // namespace faceattr
