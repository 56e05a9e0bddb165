// The batch's pauses for a busy service and its summary line.
#include "driver/batch.h"

#include <gtest/gtest.h>

namespace faceattr {
namespace {

TEST(BusyPause, GrowsAndHonoursRetryAfterWithinItsBounds) {
  struct Case {
    int retry;
    long retry_after;
    long pause;
  };
  const Case cases[] = {
      {0, 0, 1}, {1, 0, 2}, {2, 0, 4},     {3, 0, -1},   {0, 3, 3},
      {2, 3, 4}, {1, 1, 2}, {0, 300, 300}, {0, 301, -1}, {3, 5, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(busy_pause(c.retry, c.retry_after), c.pause) << c.retry << " " << c.retry_after;
  }
}

TEST(BatchSummary, CountsEachStatus) {
  EXPECT_EQ(batch_summary(BatchResult{1, {}, {}}), "1 image: 1 succeeded, 0 failed");
  EXPECT_EQ(batch_summary(BatchResult{0, {{ExitStatus::kBusy, 1}}, {}}),
            "1 image: 0 succeeded, 1 failed (1 with status 8)");
  EXPECT_EQ(batch_summary(BatchResult{598, {{ExitStatus::kEncoding, 1}, {ExitStatus::kBusy, 1}}, {}}),
            "600 images: 598 succeeded, 2 failed (1 with status 3, 1 with status 8)");
}

}  // namespace
}  // namespace faceattr
