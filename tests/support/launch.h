// Starting a process from a test, in one place: its words, its
// environment, what its standard streams become, its folder, its process
// group and its signals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testlaunch {

struct Launch {
  std::vector<std::string> argv{};                // argv[0] is found through PATH
  std::optional<std::vector<std::string>> env{};  // "NAME=value" each; none: this process's
  int stdout_fd = -1;                             // becomes its standard output, where set
  std::string stdout_path{};                      // or this file, opened for writing
  int stderr_fd = -1;                             // becomes its standard error, where set
  bool stdin_null = false;                        // its standard input from /dev/null
  std::string cwd{};                              // where it starts, where set
  bool own_group = false;                         // a process group of its own, as the tool has
  bool default_signals = false;                   // every signal at its default, none blocked
};

// Starts the process and gives its number; throws std::runtime_error where
// it cannot be started.
pid_t launch(const Launch& what);

}  // namespace testlaunch
