// The batch's pauses for a busy service, its summary line and the token
// its jobs share.
#include "driver/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "driver/batch_shared.h"
#include "driver/inputs.h"

namespace faceattr {
namespace {

// A name goes into a line as Base64 and comes back from it byte for byte;
// what no line of ours holds (padding before the end or first in a group,
// a byte after it, a letter of no alphabet, a group cut short) names
// nothing.
TEST(NameBase64, GivesTheBytesBackAndRefusesWhatIsNoBase64) {
  for (const std::string& name : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("caf\xe9.jpg"), std::string("\0\xff\n", 3)}) {
    EXPECT_EQ(name_from_base64(name_base64(name)), name) << name;
  }
  for (const std::string_view text :
       {std::string_view("QQ==QUJD"), std::string_view("QUJDQ==="), std::string_view("QUJD===="),
        std::string_view("QU*D"), std::string_view("QQ=A"), std::string_view("QUJ"), std::string_view("QU\0D", 4)}) {
    EXPECT_EQ(name_from_base64(text), std::nullopt) << text;
  }
}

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

// Jobs read the token while they find it refused and renew it: the new
// token is fetched once, however many jobs ask, and each read gives one
// token with its own generation. (Under ThreadSanitizer, a read or a
// renewal without the token's lock is a race it reports.)
TEST(BatchToken, IsRenewedOnceWhileJobsReadIt) {
  // (qemu-user, which runs the arm64 build's unit tests, starts no thread.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  batch::Token token("old");
  std::atomic<int> fetches = 0;
  // (A fetch takes a while, as a token request does: the jobs that come
  // meanwhile wait for its token.)
  const auto fetch = [&]() -> Expected<std::string> {
    ++fetches;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::string("new");
  };
  std::atomic<bool> go = false;
  {
    std::vector<std::jthread> jobs;
    for (int job = 0; job < 8; ++job) {
      jobs.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int read = 0; read < 200; ++read) {
          const auto [text, generation] = token.current();
          EXPECT_TRUE((text == "old" && generation == 0) || (text == "new" && generation == 1)) << text;
          if (read == 100) {
            EXPECT_TRUE(token.renew(0, fetch));
          }
        }
      });
    }
    go = true;
  }
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(token.current(), (std::pair<std::string, int>("new", 1)));
  // The batch takes one new token: a refusal of it finds none newer.
  EXPECT_FALSE(token.renew(1, fetch));
  EXPECT_EQ(fetches, 1);
}

TEST(BatchToken, AFailedRenewalIsNotAskedAgain) {
  batch::Token token("old");
  int fetches = 0;
  const auto fetch = [&]() -> Expected<std::string> {
    ++fetches;
    return fail(ExitStatus::kTransfer, "token request: refused");
  };
  EXPECT_FALSE(token.renew(0, fetch));
  EXPECT_FALSE(token.renew(0, fetch));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(token.current(), (std::pair<std::string, int>("old", 0)));
}

}  // namespace
}  // namespace faceattr
