/*
 * Turns a Launch into a single posix_spawnp call: file actions for the streams and folder,
 * attributes for signals and group, and null-ended pointer arrays for words and environment. The
 * file actions run in the child in the order they are added here. The caller has to wait for the
 * process it gets.
 */
#include "support/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "common/spawn_handles.h"

extern char** environ;

namespace testlaunch {
namespace {

// Points into `texts` without copying, so the strings must outlive the result unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t launch(const Launch& what) {
  faceattr::SpawnFileActions files;
  if (!what.stdout_path.empty()) {
    // With neither O_CREAT nor O_TRUNC, the file has to exist and is not emptied first.
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, what.stdout_path.c_str(), O_WRONLY, 0);
  } else if (what.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&files.actions, what.stdout_fd, STDOUT_FILENO);
  }
  if (what.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&files.actions, what.stderr_fd, STDERR_FILENO);
  if (what.stdin_null) posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Added after the opens, so a relative stdout_path counts from this process's folder, not from
  // `cwd`.
  if (!what.cwd.empty()) posix_spawn_file_actions_addchdir_np(&files.actions, what.cwd.c_str());

  faceattr::SpawnAttributes attributes;
  short flags = 0;
  sigset_t all;
  sigset_t none;
  if (what.default_signals) {
    // As a login shell starts a command, whatever this test process ignores
    // (SIGPIPE, for the stand-in) or blocks.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  if (what.own_group) {
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes.attributes, flags);

  std::vector<std::string> argv = what.argv;
  std::vector<char*> argv_pointers = pointers(argv);
  // An env that is set but empty gives an empty environment; an unset one passes on `environ`.
  std::vector<std::string> env = what.env.value_or(std::vector<std::string>{});
  std::vector<char*> env_pointers = pointers(env);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv_pointers[0], &files.actions, &attributes.attributes, argv_pointers.data(),
                   what.env ? env_pointers.data() : environ) != 0) {
    throw std::runtime_error("cannot start " + what.argv.at(0));
  }
  return pid;
}

}  // namespace testlaunch
