// What a run must not leave behind when a signal ends it: the base64 tool
// still running, or a temporary file half written. The handlers end and reap
// the tool, remove the file, then let the signal end the process as it would
// have (so the shell sees 128 + the signal's number).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "common/status.h"
#include "common/unique_fd.h"

namespace faceattr {

// Takes SIGINT, SIGTERM, SIGHUP and SIGQUIT; one that was ignored when the
// program started stays ignored.
void install_signal_cleanup();

// Holds the signals above off for its lifetime, so that a step and the
// records the handlers read change together.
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

// The child a signal must end and reap; 0 for none. Set and cleared while
// signals are held.
void track_child(pid_t pid);

// A new file beside `target` ("TARGET.XXXXXX", close-on-exec, mode 0600),
// removed when its owner goes or a signal ends the run, unless it has been
// renamed over `target`.
class TempFile {
 public:
  // Failures read "faceattr: cannot create `what` TARGET: why", with the
  // status `status`.
  static Expected<TempFile> create(const std::string& target, const std::string& what, ExitStatus status);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return *path_; }
  // Replaces `target` with this file in one step; a file or link at that
  // name is replaced, never written through. The descriptor stays open.
  Expected<Done> rename_over_target();
  // Hands the descriptor on (after rename_over_target).
  UniqueFd release_fd() { return std::move(fd_); }

 private:
  TempFile(std::string target, std::string what, ExitStatus status, std::unique_ptr<const std::string> path,
           UniqueFd fd)
      : target_(std::move(target)), what_(std::move(what)), status_(status), path_(std::move(path)),
        fd_(std::move(fd)) {}
  Failure failure(const std::string& why) const;

  std::string target_;
  std::string what_;
  ExitStatus status_;
  // On the heap, so that the text the signal handler holds stays put when
  // the owner moves; null once renamed or removed.
  std::unique_ptr<const std::string> path_;
  UniqueFd fd_;
};

}  // namespace faceattr
