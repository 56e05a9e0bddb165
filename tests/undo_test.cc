// The list of what a signal must undo.
#include "common/undo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/signals.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/undo_entries.h"

namespace faceattr {
namespace {

namespace fs = std::filesystem;

// A child that leads a process group of its own, as the tool does.
pid_t start_sleeper() { return testlaunch::launch({.argv = {"sleep", "30"}, .own_group = true}); }

// In a process of its own, which a signal then ends: what is on the list
// is undone, what was taken off it is not. (The child is the test's, so
// that it outlives the run.)
TEST(UndoList, ASignalUndoesWhatIsOnTheListAndNothingTakenOff) {
  // Under qemu-user a forked process is not ended by its own signal.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  testfiles::TempDir temp("faceattr-undo");
  const std::string kept = (temp.path() / "kept").string();
  const std::string undone = (temp.path() / "undone").string();
  testfiles::write_file(kept, "x");
  testfiles::write_file(undone, "x");
  const pid_t taken_off = start_sleeper();
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    install_signal_cleanup();
    auto off = UndoEntry::take();
    off->track_file(kept.c_str());
    auto off_child = UndoEntry::take();
    off_child->track_child(taken_off);
    auto file = UndoEntry::take();
    file->track_file(undone.c_str());
    // Their places stay free: nothing may be left in them.
    off->reset();
    off_child->reset();
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(undone));
  EXPECT_TRUE(testfiles::running(taken_off)) << "a child taken off the list was ended";
  ::kill(taken_off, SIGKILL);
  ::waitpid(taken_off, nullptr, 0);
}

// An entry moved elsewhere is the other's to take off.
TEST(UndoList, AMovedEntryIsTheNewOwnersAlone) {
  const int before = undo_entries();
  std::optional<UndoEntry> moved;
  {
    auto entry = UndoEntry::take();
    ASSERT_TRUE(entry.has_value());
    moved.emplace(std::move(*entry));
  }
  EXPECT_EQ(undo_entries(), before + 1);
  moved->reset();
  moved->reset();
  EXPECT_EQ(undo_entries(), before);
}

}  // namespace
}  // namespace faceattr
