#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace faceattr {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Taking another's descriptor closes the one held before, and leaves the
// other empty; taking itself changes nothing.
TEST(UniqueFd, AMoveClosesWhatWasHeldAndEmptiesTheSource) {
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  ::close(first[1]);
  ::close(second[1]);
  UniqueFd held(first[0]);
  UniqueFd other(second[0]);
  held = std::move(other);
  EXPECT_EQ(held.get(), second[0]);
  EXPECT_FALSE(other.valid());
  EXPECT_FALSE(is_open(first[0]));
  UniqueFd& same = held;
  held = std::move(same);
  EXPECT_EQ(held.get(), second[0]);
  EXPECT_TRUE(is_open(second[0]));
  UniqueFd moved(std::move(held));
  EXPECT_EQ(moved.get(), second[0]);
  EXPECT_FALSE(held.valid());
  moved.reset();
  EXPECT_FALSE(is_open(second[0]));
}

}  // namespace
}  // namespace faceattr
