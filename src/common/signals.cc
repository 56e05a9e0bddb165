#include "common/signals.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "common/messages.h"
#include "common/undo.h"

namespace faceattr {
namespace {

const sigset_t& ending_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signo : ending_signals()) sigaddset(&s, signo);
    return s;
  }();
  return set;
}

// The steps under way on any thread (a child started and put on the undo
// list, a file made or renamed, a line written), and whether a handler has
// begun to undo. A handler waits for the steps under way, so that what a
// step on another thread makes is on the list before the list is walked,
// and no step begins after it: its thread waits for the end instead. The
// wait is bounded: a line written to a pipe that nobody reads would hold
// it for ever.
std::atomic<int> g_steps{0};
std::atomic<bool> g_ending{false};
thread_local int t_held = 0;  // this thread's SignalsHeld, nested
constexpr int kStepWaitMs = 2000;

// Only async-signal-safe calls from here on.
extern "C" void on_cleanup_signal(int signo) {
  const int saved_errno = errno;
  g_ending.store(true);
  const timespec millisecond{0, 1000000};
  for (int waited = 0; g_steps.load() != 0 && waited < kStepWaitMs; ++waited) ::nanosleep(&millisecond, nullptr);
  undo_all_on_signal();
  clear_progress_line_on_signal();
  // The signal is held while its handler runs: raised again with its default
  // action, it ends the process as soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
  errno = saved_errno;
}

}  // namespace

void install_signal_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_cleanup_signal;
  action.sa_mask = ending_set();
  action.sa_flags = SA_RESTART;
  for (int signo : ending_signals()) {
    struct sigaction before {};
    if (::sigaction(signo, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  ::pthread_sigmask(SIG_BLOCK, &ending_set(), &previous_);
  if (t_held++ > 0) return;
  g_steps.fetch_add(1);
  if (g_ending.load()) {
    // A handler on another thread is undoing the run and will end the
    // process: this step must not begin.
    g_steps.fetch_sub(1);
    for (;;) ::pause();
  }
}

SignalsHeld::~SignalsHeld() {
  if (--t_held == 0) g_steps.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace faceattr
