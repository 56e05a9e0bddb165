#include "common/undo.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace faceattr {

// A place on the list of what to undo. Every entry is written while the
// signals are held on the thread that writes it, and is atomic, because a
// handler may run on another thread (libcurl's resolver's) at any moment.
struct UndoEntry::Slot {
  std::atomic<pid_t> child{0};
  std::atomic<const char*> file{nullptr};
  std::atomic<bool> used{false};
};

namespace {

UndoEntry::Slot g_undo[kUndoPlaces];

}  // namespace

// Only async-signal-safe calls here.
void undo_all_on_signal() {
  // The children first, so that none writes on after its file is gone;
  // each leads a process group of its own, which goes with it.
  for (UndoEntry::Slot& slot : g_undo) {
    if (const pid_t child = slot.child.load(); child > 0) {
      ::kill(-child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      // What it started is ours to reap, where we are its subreaper: the
      // run ends only once the whole group is gone.
      while (::waitpid(-child, nullptr, 0) > 0 || errno == EINTR) {
      }
    }
  }
  for (UndoEntry::Slot& slot : g_undo) {
    if (const char* path = slot.file.load()) ::unlink(path);
  }
}

std::optional<UndoEntry> UndoEntry::take() {
  for (Slot& slot : g_undo) {
    bool free = false;
    if (slot.used.compare_exchange_strong(free, true)) return UndoEntry(&slot);
  }
  return std::nullopt;
}

void UndoEntry::track_child(pid_t pid) { slot_->child.store(pid); }

void UndoEntry::track_file(const char* path) { slot_->file.store(path); }

void UndoEntry::reset() {
  if (slot_ == nullptr) return;
  // What the slot held goes before it is free: a handler looks at every
  // slot, taken or not.
  Slot& slot = *std::exchange(slot_, nullptr);
  slot.child.store(0);
  slot.file.store(nullptr);
  slot.used.store(false);
}

bool undo_tracks_child(pid_t pid) {
  for (const UndoEntry::Slot& slot : g_undo) {
    if (slot.child.load() == pid) return true;
  }
  return false;
}

}  // namespace faceattr
