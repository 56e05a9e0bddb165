#include "encoding/base64_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/signals.h"
#include "common/spawn_handles.h"
#include "common/text.h"
#include "encoding/strays.h"

extern char** environ;

namespace faceattr {
namespace {

Failure encoding_error(std::string text) { return fail(ExitStatus::kEncoding, std::move(text)); }

// The environment less every FACEATTR_ variable: the tool needs no
// credentials.
std::vector<char*> tool_environment() {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "FACEATTR_", 9) != 0) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// The tool starts with SIGPIPE at its default, whatever we ignore, with
// the signal mask the program was given, and in a process group of its
// own, so that whatever it starts in turn is ended with it.
void set_tool_attributes(posix_spawnattr_t* attributes, const sigset_t& mask) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setsigmask(attributes, &mask);
  posix_spawnattr_setpgroup(attributes, 0);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// The tool's file, found along PATH as execvp finds it: at the first entry
// where it is an executable regular file (an empty entry is the current
// folder; with no PATH, glibc's default). Found once for each value of
// PATH, not for every image of a batch; "" with the error execvp would give
// where it is nowhere.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

std::pair<std::string, int> found_tool(const std::string& name) {
  static std::mutex mutex;
  static std::optional<std::string> searched;  // the PATH it was found along
  static std::pair<std::string, int> found;
  const char* value = std::getenv("PATH");
  const std::string path = value != nullptr ? value : kDefaultPath;
  const std::lock_guard lock(mutex);
  if (searched == path) return found;
  found = {"", ENOENT};
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(at, end - at);
    const std::string file = (folder.empty() ? "." : folder) + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) {
        found = {file, 0};
        break;
      }
      found.second = EACCES;
    } else if (errno == EACCES) {
      found.second = EACCES;
    }
    at = end + 1;
  }
  searched = path;
  return found;
}

}  // namespace

std::string tool_argument(const std::string& image_path) {
  return image_path.starts_with('-') ? "./" + image_path : image_path;
}

Expected<Base64Tool> Base64Tool::start(const std::string& image_path, int output_fd) {
  SpawnFileActions files;
  if (int err = posix_spawn_file_actions_adddup2(&files.actions, output_fd, STDOUT_FILENO); err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of ours either, whatever another thread of a batch has
  // open that is not marked close-on-exec.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1); err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
#endif
  std::string tool = "base64";
  std::string argument = tool_argument(image_path);
  char* argv[] = {tool.data(), argument.data(), nullptr};
  std::vector<char*> env = tool_environment();
  const auto [file, missing] = found_tool(tool);
  if (missing != 0) return encoding_error(std::string("cannot run base64: ") + std::strerror(missing));
  auto undo = UndoEntry::take();
  if (!undo) return encoding_error(std::string("cannot run base64: ") + kUndoListFull);
#if defined(PR_SET_CHILD_SUBREAPER)
  // What the tool leaves running when it ends becomes our child, so that
  // it can be ended and waited for. (Once for the process.)
  static const int subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  (void)subreaper;
#endif
  // A signal that came between the start and the entry would leave the
  // child running.
  SignalsHeld held;
  const std::lock_guard children(children_lock());
  SpawnAttributes attributes;
  set_tool_attributes(&attributes.attributes, held.previous());
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, file.c_str(), &files.actions, &attributes.attributes, argv, env.data()); err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
  undo->track_child(pid);
  return Base64Tool(image_path, pid, std::move(*undo));
}

Base64Tool::Base64Tool(std::string image_path, pid_t pid, UndoEntry undo)
    : image_path_(std::move(image_path)), pid_(pid), undo_(std::move(undo)) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // (A pidfd is always close-on-exec.)
  pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
}

Base64Tool::Base64Tool(Base64Tool&& other) noexcept
    : image_path_(std::move(other.image_path_)),
      pid_(std::exchange(other.pid_, 0)),
      undo_(std::move(other.undo_)),
      pidfd_(std::move(other.pidfd_)),
      interval_(other.interval_),
      ended_(std::move(other.ended_)) {}

Base64Tool::~Base64Tool() { end(); }

void Base64Tool::end() {
  if (pid_ != 0) reap();
}

// Between waits, the file is looked at, at growing intervals from 1 ms to
// 100 ms, starting short again once the tool has written: a quiet tool
// costs few wake-ups, and one that writes is read as it writes. On Linux a
// pidfd says at once when the tool has ended; elsewhere (or where the
// kernel has none) the looks tell that too. (A watch on the file's writes
// woke the run for every block the tool wrote, and closing it cost
// milliseconds of the kernel's time.)
bool Base64Tool::wait(std::chrono::milliseconds limit) {
  if (pid_ == 0) return reaped();
  const auto wait = std::min(limit, interval_);
  interval_ = std::min(interval_ * 2, kLastLook);
  bool ended;
  if (pidfd_.valid()) {
    pollfd fd{pidfd_.get(), POLLIN, 0};
    ended = ::poll(&fd, 1, static_cast<int>(wait.count())) > 0;
  } else {
    ::poll(nullptr, 0, static_cast<int>(wait.count()));
    // Ended or not, the child stays unreaped (and on the undo list) until it
    // is reaped with the signals held.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      ended = errno != EINTR;  // reaping tells why
    } else {
      ended = info.si_pid != 0;
    }
  }
  if (ended) reap();
  return ended;
}

// Ends whatever is still running in the tool's process group, then reaps
// the tool and the rest; the tool leaves the undo list in the same step, so
// that no handler signals a number that may already name another process.
// The group is ended before the tool is reaped: until then its number
// cannot name another group.
void Base64Tool::reap() {
  const pid_t pid = std::exchange(pid_, 0);
  End ended{0, false};
  SignalsHeld held;
  ::kill(-pid, SIGKILL);
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &ended.status, 0)) < 0 && errno == EINTR) {
  }
  undo_.reset();
  if (reaped < 0) {
    ended_ = encoding_error(std::string("cannot wait for base64: ") + std::strerror(errno));
    return;
  }
  // What it left, ours to reap where we are its subreaper: one that was
  // still running has just been killed.
  int status = 0;
  while (::waitpid(-pid, &status, 0) > 0 || errno == EINTR) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ended.left_running = true;
  }
  if (end_strays()) ended.left_running = true;
  ended_ = ended;
}

Expected<Done> Base64Tool::verdict() const {
  const Expected<End>& reaped = *ended_;
  if (!reaped) return reaped.error();
  const int status = reaped->status;
  if (WIFSIGNALED(status)) {
    return encoding_error("base64 was ended by signal " + std::to_string(WTERMSIG(status)) + " on " +
                          shown_path(image_path_));
  }
  // Where posix_spawn forks rather than sharing memory with the child (some
  // emulators, some libcs), a tool that cannot be run shows as status 127.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return encoding_error("cannot run base64: not found or not executable (exit status 127)");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return encoding_error("base64 failed on " + shown_path(image_path_) + " (exit status " +
                          std::to_string(WEXITSTATUS(status)) + ")");
  }
  // It may have written into the side file after the tool's end.
  if (reaped->left_running) return encoding_error("base64 left a process running on " + shown_path(image_path_));
  return Done{};
}

}  // namespace faceattr
