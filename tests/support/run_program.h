// Runs the faceattr program as a user would, and captures what it did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace runner {

struct Result {
  int exit_status = -1;  // the exit status, or 128 + the signal that ended it
  bool timed_out = false;
  long max_rss_kib = 0;  // the program's peak resident memory, when measured
  std::string out;
  std::string err;
};

struct Options {
  std::vector<std::string> args;           // after the program's name
  std::vector<std::string> wrapper;        // a command that runs the rest of the line
  std::vector<std::string> command;        // another program to run in place of faceattr and `args`
  std::map<std::string, std::string> env;  // on top of PATH, HOME and TMPDIR
  std::string cwd;                         // empty: the test's own
  std::string stdout_path;                 // empty: captured through a pipe
  int stdout_fd = -1;                      // or this descriptor, which the test keeps
  bool stdout_closed_pipe = false;         // a pipe whose reader has gone
  std::chrono::seconds timeout{60};
  bool measure_memory = false;  // fill in Result::max_rss_kib
  bool on_terminal = false;     // all three streams on a pseudo-terminal; `out` gets them
  // Asked about every 20 ms while the program runs, with its process id;
  // once it says true, `signal` (if any) is sent to that process alone.
  std::function<bool(pid_t)> watch;
  int signal = 0;
};

// The program under test: FACEATTR_TEST_PROGRAM, else the one just built.
std::string program();

// Runs the program (through FACEATTR_TEST_LAUNCHER, if set) with a clean
// environment in which HOME is `home`.
Result run(const Options& options);

}  // namespace runner
