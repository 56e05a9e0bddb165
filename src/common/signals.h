// The signals whose default action ends a process and that come from
// outside it, which faceattr and its stand-in take so as to clean up first;
// faceattr's handlers for them, which undo what the run leaves behind
// (common/undo.h) and then let the signal end the process as it would have
// (so the shell sees 128 + the signal's number).
#pragma once

#include <signal.h>

#include <vector>

namespace faceattr {

// Less those that only a process's own faults raise (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) and SIGPIPE, which both ignore
// so that a closed peer shows as a failed write.
inline std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#ifdef SIGPOLL
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) signals.push_back(signo);
#endif
  return signals;
}

// Takes every signal above (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ and the like, the
// real-time ones too); one that was ignored when the program started stays
// ignored. The handler undoes everything on the undo list, clears the
// progress line, then ends the process with the signal.
void install_signal_cleanup();

// Holds the signals above off for its lifetime, so that a step and the
// list the handlers read change together; a handler on another thread
// waits for the step to end (up to 2 s), and a step does not begin once a
// handler has begun.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  // The mask from before, for a child to start with.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

}  // namespace faceattr
