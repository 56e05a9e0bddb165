#include "common/cleanup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace faceattr {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handlers read; written only while the signals are held.
std::atomic<pid_t> g_child{0};
std::atomic<const char*> g_temp_file{nullptr};

sigset_t cleanup_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kCleanupSignals) sigaddset(&set, signo);
  return set;
}

// Only async-signal-safe calls from here on.
extern "C" void on_cleanup_signal(int signo) {
  const int saved_errno = errno;
  if (const pid_t child = g_child.load(); child > 0) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (const char* path = g_temp_file.load()) ::unlink(path);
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
  action.sa_mask = cleanup_set();
  action.sa_flags = SA_RESTART;
  for (int signo : kCleanupSignals) {
    struct sigaction before {};
    ::sigaction(signo, nullptr, &before);
    if (before.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = cleanup_set();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void track_child(pid_t pid) { g_child.store(pid); }

Expected<TempFile> TempFile::create(const std::string& target, const std::string& what, ExitStatus status) {
  std::string pattern = target + ".XXXXXX";
  SignalsHeld held;
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(status, "cannot create " + what + " " + shown_path(target) + ": " + std::strerror(errno));
  // A child's standard output is set from it, so it must not be one of the
  // standard descriptors that the program was started without.
  if (fd.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.valid()) {
      const int err = errno;
      ::unlink(pattern.c_str());
      return fail(status, "cannot create " + what + " " + shown_path(target) + ": " + std::strerror(err));
    }
    fd = std::move(moved);
  }
  TempFile file(target, what, status, std::make_unique<const std::string>(std::move(pattern)), std::move(fd));
  g_temp_file.store(file.path_->c_str());
  return file;
}

Failure TempFile::failure(const std::string& why) const {
  return fail(status_, "cannot create " + what_ + " " + shown_path(target_) + ": " + why);
}

TempFile::~TempFile() {
  if (!path_) return;
  SignalsHeld held;
  g_temp_file.store(nullptr);
  ::unlink(path_->c_str());
}

Expected<Done> TempFile::rename_over_target() {
  SignalsHeld held;
  if (::rename(path_->c_str(), target_.c_str()) != 0) return failure(std::strerror(errno));
  g_temp_file.store(nullptr);
  path_.reset();
  return Done{};
}

}  // namespace faceattr
