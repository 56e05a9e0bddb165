#include "common/signals.h"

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

// Only async-signal-safe calls from here on.
extern "C" void on_cleanup_signal(int signo) {
  const int saved_errno = errno;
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

SignalsHeld::SignalsHeld() { ::sigprocmask(SIG_BLOCK, &ending_set(), &previous_); }

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace faceattr
