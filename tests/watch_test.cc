#include "service/watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace faceattr {
namespace {

using namespace std::chrono_literals;
using Verdict = TransferWatch::Verdict;

// A transfer looked at every 100 ms, as libcurl looks in while bytes move:
// `moved(t)` is what has moved by t, `under_way(t)` whether connecting is
// done. Gives when the watch ended it, or nothing within `until`.
std::optional<std::pair<std::chrono::milliseconds, Verdict>> ended(
    std::chrono::seconds limit, const std::function<std::int64_t(std::chrono::milliseconds)>& moved,
    std::chrono::milliseconds until, const std::function<bool(std::chrono::milliseconds)>& under_way = nullptr) {
  const WatchClock::time_point start{};
  TransferWatch watch(start, limit);
  for (std::chrono::milliseconds t = 0ms; t <= until; t += 100ms) {
    const Verdict verdict = watch.look(start + t, moved(t), !under_way || under_way(t));
    if (verdict != Verdict::kGoOn) return std::pair{t, verdict};
  }
  return std::nullopt;
}

std::int64_t per_second(std::int64_t bytes, std::chrono::milliseconds t) { return bytes * t.count() / 1000; }

TEST(TransferWatch, EndsAStallOnceNoByteHasMovedForTheTimeout) {
  // Bytes until 1 s, then none: ended as the fifth silent second ends (a
  // look a hair early counts), not before.
  const auto stalled = ended(
      5s, [](auto t) { return per_second(100000, std::min(t, std::chrono::milliseconds(1s))); }, 60s);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->second, Verdict::kStalled);
  EXPECT_EQ(stalled->first, 5900ms);
  // A byte that moves starts the silence again.
  const auto moved_again = ended(
      5s, [](auto t) { return t < 9s ? std::int64_t{100000} : std::int64_t{100001}; }, 60s);
  ASSERT_TRUE(moved_again);
  EXPECT_EQ(moved_again->first, 4900ms);
  // Connecting is the connect timeout's to bound, however long it takes.
  EXPECT_FALSE(ended(
      5s, [](auto) { return std::int64_t{0}; }, 60s, [](auto) { return false; }));
  const auto connected = ended(
      5s, [](auto) { return std::int64_t{0}; }, 60s, [](auto t) { return t >= 20s; });
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->first, 24800ms) << "the silence counts from the last look while connecting";
}

TEST(TransferWatch, EndsATransferBelowTheFloorForTheTimeoutAfterItsGrace) {
  struct Case {
    const char* what;
    std::function<std::int64_t(std::chrono::milliseconds)> moved;
    std::optional<std::chrono::milliseconds> ended_at;
  };
  const std::vector<Case> cases = {
      {"a dribble below the floor, judged once the timeout and a second have passed",
       [](auto t) { return per_second(kSpeedFloorBytes - 100, t); }, 5900ms},
      // 5050 bytes in the last 5 s, 5151 in the last 5.1: the window is
      // the timeout's length exactly.
      {"just below the floor", [](auto t) { return per_second(kSpeedFloorBytes - 14, t); }, 5900ms},
      {"just above the floor", [](auto t) { return per_second(kSpeedFloorBytes + 100, t); }, std::nullopt},
      {"the floor itself, a second's worth at a time", [](auto t) { return kSpeedFloorBytes * (t.count() / 1000); },
       std::nullopt},
      // A reply that starts after 0.7 s and then flows: its grace is not yet
      // over when the silence would bring the pace below the floor.
      {"a late start, then a flow", [](auto t) { return t < 700ms ? 0 : per_second(4 * kSpeedFloorBytes, t - 700ms); },
       std::nullopt},
      // The pace of the last timeout's length, not of the whole transfer:
      // a fast start does not pay for a dribble later.
      {"fast for a minute, then a dribble",
       [](auto t) { return t < 60s ? per_second(1 << 20, t) : per_second(1 << 20, 60s) + per_second(100, t - 60s); },
       65000ms},
  };
  for (const Case& c : cases) {
    const auto end = ended(5s, c.moved, 120s);
    if (!c.ended_at) {
      EXPECT_FALSE(end) << c.what << ": ended at " << end->first.count() << " ms";
      continue;
    }
    ASSERT_TRUE(end) << c.what;
    EXPECT_EQ(end->second, Verdict::kTooSlow) << c.what;
    EXPECT_EQ(end->first, *c.ended_at) << c.what;
  }
}

TEST(ProgressLine, IsDrawnAfterASecondAtMostFiveTimesASecond) {
  const WatchClock::time_point start{};
  ProgressLine line(start);
  EXPECT_EQ(line.due(start + 999ms, 4 << 20, 1 << 20), "");
  EXPECT_EQ(line.due(start + 1s, 4 << 20, 1 << 20), "sent 1.0 MiB of 4.0 MiB (1.0 MiB/s)");
  EXPECT_EQ(line.due(start + 2s, 4 << 20, 3 << 19), "sent 1.5 MiB of 4.0 MiB (768 KiB/s)");
  EXPECT_EQ(line.due(start + 2199ms, 4 << 20, 2 << 20), "");
  EXPECT_EQ(line.due(start + 2200ms, 4 << 20, 300 << 10), "sent 300 KiB of 4.0 MiB (136 KiB/s)");
  EXPECT_EQ(ProgressLine(start).due(start + 2s, 0, 0), "") << "nothing to upload";
}

}  // namespace
}  // namespace faceattr
