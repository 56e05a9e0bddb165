// What a run must not leave behind when a signal ends it: the base64 tool
// still running, or a temporary file half written. Both go on one list of
// what to undo, which the handlers walk: they end and reap every child on
// it, remove every file on it, then let the signal end the process as it
// would have (so the shell sees 128 + the signal's number).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/status.h"
#include "common/unique_fd.h"

namespace faceattr {

// Takes every signal whose default action ends the process and that comes
// from outside it (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ and the like, the real-time
// ones too); one that was ignored when the program started stays ignored.
// SIGPIPE is left alone: the program ignores it, so that a closed standard
// output shows as a failed write.
void install_signal_cleanup();

// Holds the signals above off for its lifetime, so that a step and the
// list the handlers read change together.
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

// An entry on the list of what a signal must undo, taken off when it goes:
// a child to end (with the process group it leads) and reap, or a file to remove. It is taken before the
// child is started or the file made, so that a full list stops the step
// before it has anything to undo; then, with the signals held, it is given
// the child or the file the moment there is one, and ended the moment the
// child is reaped or the file renamed. The file's name is not copied: it
// must outlive the entry.
class UndoEntry {
 public:
  // Nothing when the list is full.
  static std::optional<UndoEntry> take();
  void track_child(pid_t pid);
  void track_file(const char* path);
  UndoEntry(UndoEntry&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  UndoEntry& operator=(UndoEntry&&) = delete;
  UndoEntry(const UndoEntry&) = delete;
  UndoEntry& operator=(const UndoEntry&) = delete;
  ~UndoEntry() { reset(); }
  // Takes the entry off the list now.
  void reset();

  struct Slot;  // one place on the list

 private:
  explicit UndoEntry(Slot* slot) : slot_(slot) {}
  Slot* slot_ = nullptr;  // none once moved from or taken off
};

inline constexpr char kUndoListFull[] = "too many files and processes to look after at once";

// How many entries are on the list: what a signal now would undo.
int undo_entries();

// A new file beside `target` ("TARGET.XXXXXX", close-on-exec, mode 0600),
// removed when its owner goes or a signal ends the run, unless it has been
// renamed over `target`.
class TempFile {
 public:
  // Failures read "faceattr: cannot create `what` TARGET: why", with the
  // status `status`.
  // The name is TARGET.XXXXXX, or where that would be too long for the
  // folder, a shorter cut of TARGET's name with the same suffix.
  static Expected<TempFile> create(const std::string& target, const std::string& what, ExitStatus status);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return *path_; }
  // Puts this file at `target`'s name: a file or link there is removed
  // first (never written through), so the name holds either nothing, for an
  // instant, or a whole file. The descriptor stays open.
  Expected<Done> rename_over_target();
  // Hands the descriptor on (after rename_over_target).
  UniqueFd release_fd() { return std::move(fd_); }

 private:
  TempFile(std::string target, std::string what, ExitStatus status, std::unique_ptr<const std::string> path,
           UniqueFd fd, UndoEntry undo)
      : target_(std::move(target)), what_(std::move(what)), status_(status), path_(std::move(path)),
        fd_(std::move(fd)), undo_(std::move(undo)) {}
  Failure failure(const std::string& why) const;

  std::string target_;
  std::string what_;
  ExitStatus status_;
  // On the heap, so that the text the undo list holds stays put when the
  // owner moves; it lives as long as the owner.
  std::unique_ptr<const std::string> path_;
  bool renamed_ = false;
  UniqueFd fd_;
  UndoEntry undo_;  // off the list once renamed or removed
};

}  // namespace faceattr
