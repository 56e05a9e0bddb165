// The signal handlers and the steps of other threads: a handler waits for
// a step under way (up to 2 s), and no step begins once it has begun.
#include "common/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/undo.h"
#include "support/files.h"

namespace faceattr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void make_file(const std::string& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

// Forks a run that calls `body`, which raises the signal on the main
// thread; gives how long the run took and how it ended. A run that has not
// ended in 10 s is killed: it failed.
std::pair<Clock::duration, int> run_ended_by_signal(const std::function<void()>& body) {
  const auto start = Clock::now();
  const pid_t run = ::fork();
  if (run == 0) {
    install_signal_cleanup();
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(run, &status, WNOHANG) == 0) {
    if (Clock::now() - start > 10s) {
      ADD_FAILURE() << "the run did not end";
      ::kill(run, SIGKILL);
      ::waitpid(run, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {Clock::now() - start, status};
}

// A step on another thread made its file but has not put it on the list
// yet when the signal comes: the handler waits for the step, then removes
// the file. A thread that would begin a step meanwhile never begins it, and
// the handler does not wait for that one.
TEST(SignalHandler, WaitsForAStepUnderWayAndNoneBeginsAfterIt) {
  // Under qemu-user a forked process is not ended by its own signal.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  testfiles::TempDir temp("faceattr-signals");
  const std::string made = (temp.path() / "made").string();
  const std::string late = (temp.path() / "late").string();
  const auto [took, status] = run_ended_by_signal([&] {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) ::_exit(1);
    std::thread step([&] {
      auto entry = UndoEntry::take();
      {
        SignalsHeld held;
        make_file(made);
        (void)!::write(ready[1], "x", 1);
        std::this_thread::sleep_for(1200ms);
        entry->track_file(made.c_str());
      }
      std::this_thread::sleep_for(30s);
    });
    std::thread later([&] {
      char c;
      (void)!::read(go[0], &c, 1);
      std::this_thread::sleep_for(200ms);
      SignalsHeld held;
      make_file(late);
    });
    char c;
    (void)!::read(ready[0], &c, 1);
    (void)!::write(go[1], "x", 1);
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(fs::exists(made)) << "the step's file was left";
  EXPECT_FALSE(fs::exists(late)) << "a step began after the handler";
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 1800ms);
}

// A step that never ends holds the handler 2 s, no longer.
TEST(SignalHandler, GivesUpOnAStepThatDoesNotEnd) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  const auto [took, status] = run_ended_by_signal([] {
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(1);
    std::thread step([&] {
      SignalsHeld held;
      (void)!::write(ready[1], "x", 1);
      std::this_thread::sleep_for(30s);
    });
    char c;
    (void)!::read(ready[0], &c, 1);
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms);
}

}  // namespace
}  // namespace faceattr
