// What a run must not leave behind when a signal ends it: the base64 tool
// still running, or a temporary file half written. Both go on one list of
// what to undo, which the signal handlers (common/signals.h) walk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>

namespace faceattr {

// An entry on the list of what a signal must undo, taken off when it goes:
// a child to end (with the process group it leads) and reap, or a file to
// remove. It is taken before the child is started or the file made, so that
// a full list stops the step before it has anything to undo; then, with the
// signals held, it is given the child or the file the moment there is one,
// and ended the moment the child is reaped or the file renamed. The file's
// name is not copied: it must outlive the entry.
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

// The list's places: an image takes three at most (its tool, its new side
// file and the old one moved aside), a batch's job two images at once (the
// one it sends and the next, its tool started ahead), and a batch runs at
// most 32 jobs: 192, and a margin.
inline constexpr int kUndoPlaces = 256;

inline constexpr char kUndoListFull[] = "too many files and processes to look after at once";

// Whether `pid` is a child on the list: a tool still at work.
bool undo_tracks_child(pid_t pid);

// For a signal handler (async-signal-safe): ends and reaps every child on
// the list, with its process group, then removes every file on it.
void undo_all_on_signal();

}  // namespace faceattr
