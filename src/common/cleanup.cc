#include "common/cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/messages.h"
#include "common/signals.h"
#include "common/paths.h"
#include "common/text.h"

namespace faceattr {
namespace {

const sigset_t& cleanup_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signo : ending_signals()) sigaddset(&s, signo);
    return s;
  }();
  return set;
}

// The list of what to undo. A run has one child and one or two files at a
// time; the list has room for more. Every entry is written while the
// signals are held on the thread that writes it, and is atomic, because a
// handler may run on another thread (libcurl's resolver's) at any moment.
constexpr int kUndoSlots = 16;

}  // namespace

struct UndoEntry::Slot {
  std::atomic<pid_t> child{0};
  std::atomic<const char*> file{nullptr};
  std::atomic<bool> used{false};
};

namespace {

UndoEntry::Slot g_undo[kUndoSlots];

// Only async-signal-safe calls from here on.
extern "C" void on_cleanup_signal(int signo) {
  const int saved_errno = errno;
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
  clear_progress_line_on_signal();
  // The signal is held while its handler runs: raised again with its default
  // action, it ends the process as soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
  errno = saved_errno;
}

// The longest file name the folder of `path` takes.
std::size_t name_max(const std::string& path) {
  const std::string folder = folder_of(path);
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// "TARGET.XXXXXX", with TARGET's own name cut short where the suffix would
// make it too long for its folder. A side file's name that fits ends in
// "_base64", so the cut falls there, never inside a character of the
// image's name.
std::string temp_pattern(const std::string& target) {
  constexpr std::string_view kSuffix = ".XXXXXX";
  const auto slash = target.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t room = name_max(target);
  std::size_t keep = target.size() - name_at;
  if (keep + kSuffix.size() > room) keep = room > kSuffix.size() ? room - kSuffix.size() : 0;
  return target.substr(0, name_at + keep) + std::string(kSuffix);
}

}  // namespace

void install_signal_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_cleanup_signal;
  action.sa_mask = cleanup_set();
  action.sa_flags = SA_RESTART;
  for (int signo : ending_signals()) {
    struct sigaction before {};
    if (::sigaction(signo, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() { ::sigprocmask(SIG_BLOCK, &cleanup_set(), &previous_); }

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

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

int undo_entries() {
  int count = 0;
  for (const UndoEntry::Slot& slot : g_undo) count += slot.used.load() ? 1 : 0;
  return count;
}

Expected<TempFile> TempFile::create(const std::string& target, const std::string& what, ExitStatus status) {
  const auto refused = [&](const std::string& why) {
    return fail(status, "cannot create " + what + " " + shown_path(target) + ": " + why);
  };
  auto undo = UndoEntry::take();
  if (!undo) return refused(kUndoListFull);
  auto pattern = std::make_unique<std::string>(temp_pattern(target));
  SignalsHeld held;
  // (The program starts with its standard descriptors open, so this is
  // none of them, which the tool's standard output is set from.)
  UniqueFd fd(::mkostemp(pattern->data(), O_CLOEXEC));
  if (!fd.valid()) return refused(std::strerror(errno));
  undo->track_file(pattern->c_str());
  return TempFile(target, what, status, std::move(pattern), std::move(fd), std::move(*undo));
}

Failure TempFile::failure(const std::string& why) const {
  return fail(status_, "cannot create " + what_ + " " + shown_path(target_) + ": " + why);
}

TempFile::~TempFile() {
  if (!path_ || renamed_) return;
  SignalsHeld held;
  undo_.reset();
  ::unlink(path_->c_str());
}

Expected<Done> TempFile::rename_over_target() {
  SignalsHeld held;
  // A rename over an existing file makes ext4 (Linux's usual file system,
  // and Android's) write the new file's data out first, which costs about
  // as much as the encoding. Removed first, the name is absent for an
  // instant, but never holds a partial file.
  if (::unlink(target_.c_str()) != 0 && errno != ENOENT) return failure(std::strerror(errno));
  if (::rename(path_->c_str(), target_.c_str()) != 0) return failure(std::strerror(errno));
  // From here the name is the side file's: a signal must not remove it.
  undo_.reset();
  renamed_ = true;
  return Done{};
}

}  // namespace faceattr
