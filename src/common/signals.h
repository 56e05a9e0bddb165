// The signals whose default action ends a process and that come from
// outside it, which faceattr and its stand-in take so as to clean up first.
#pragma once

#include <signal.h>

#include <vector>

namespace faceattr {

// Less those that only a process's own faults raise (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) and SIGPIPE, which both ignore
// so that a closed peer shows as a failed write.
inline std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP, SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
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

}  // namespace faceattr
