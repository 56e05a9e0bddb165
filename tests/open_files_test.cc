#include "common/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace faceattr {
namespace {

TEST(OpenFiles, EitherLimitRunningOutCounts) {
  EXPECT_TRUE(files_ran_out(EMFILE));  // the process's
  EXPECT_TRUE(files_ran_out(ENFILE));  // the system's
  EXPECT_FALSE(files_ran_out(ECONNREFUSED));
}

// Whether open files are running out is told by the opens that fail now:
// not by what an earlier step left in errno, and not by an open that fails
// for another reason (standard error closed).
TEST(OpenFiles, RunningOutIsToldByTheOpensThatFailNow) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int i = 0; i < 3; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  const bool three_free = files_running_out();
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(three_free);

  errno = EMFILE;
  EXPECT_FALSE(files_running_out());

  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(STDERR_FILENO);
  const bool without_stderr = files_running_out();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(without_stderr);
}

}  // namespace
}  // namespace faceattr
