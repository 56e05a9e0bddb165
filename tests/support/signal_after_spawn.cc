// Preloaded into faceattr by one test: right after posix_spawn has started
// a child, it writes the child's process id to the file that
// FACEATTR_TEST_SPAWNED names and raises SIGTERM, as if the signal had come
// in the instant between the start and the child's entry on the undo list.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int posix_spawn(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);
  static const auto real = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawn"));
  const int result = real(pid, file, actions, attributes, argv, envp);
  if (const char* record = std::getenv("FACEATTR_TEST_SPAWNED"); result == 0 && record != nullptr) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(*pid));
    const int fd = ::open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, text, static_cast<std::size_t>(length));
      ::close(fd);
    }
    ::raise(SIGTERM);
  }
  return result;
}
