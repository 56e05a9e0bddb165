#include "encoding/strays.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace faceattr {
namespace {

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// The scan that takes the place of the kernel's children files finds this
// process's children, a name with spaces and parentheses among them (the
// parent's number comes after the name's last ')'), and not theirs.
TEST(ChildrenInProc, FindsThisProcesssChildrenAndNotTheirs) {
  // (Under qemu-user the children in /proc are the emulator's.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "odd) S 1 (x");
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::pause();
      ::_exit(0);
    }
    char pid_text[16];
    const int length = std::snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(grandchild));
    (void)!::write(ready[1], pid_text, static_cast<std::size_t>(length));
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char pid_text[16] = {};
  ASSERT_GT(::read(ready[0], pid_text, sizeof pid_text - 1), 0);
  ::close(ready[0]);
  const pid_t grandchild = static_cast<pid_t>(std::atoi(pid_text));

  const std::vector<pid_t> children = children_in_proc();
  EXPECT_TRUE(holds(children, child));
  EXPECT_FALSE(holds(children, grandchild));
  EXPECT_FALSE(holds(children, ::getpid()));

  ::kill(grandchild, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // (Ours to reap where this process has become a subreaper.)
  ::waitpid(grandchild, nullptr, 0);
}

}  // namespace
}  // namespace faceattr
