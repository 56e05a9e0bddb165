#include "encoding/strays.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/releaser.h"
#include "common/undo.h"
#include "common/unique_fd.h"

namespace faceattr {
namespace {

#if defined(PR_SET_CHILD_SUBREAPER)
// A file's whole text, for the small files of /proc.
std::string proc_text(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char block[1024];
  for (ssize_t n; fd.valid() && (n = ::read(fd.get(), block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

// The children of the program's first thread, as Linux lists them in
// /proc/self/task/PID/children: what comes back to us as subreaper becomes
// the child of the first live thread of the process, which is the first
// thread while the program runs (a tool is the child of the thread that
// started it, and is looked after by its own entry). One small file for
// each tool a batch reaps, not every thread's. Nothing where the kernel was
// built without those files, as some Android kernels are.
std::optional<std::vector<pid_t>> listed_children() {
  static const std::string listing = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  static const bool listed = ::access(listing.c_str(), R_OK) == 0;
  if (!listed) return std::nullopt;
  std::vector<pid_t> pids;
  const std::string text = proc_text(listing);
  for (const char* at = text.c_str(); *at != '\0';) {
    char* end = nullptr;
    const long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    pids.push_back(static_cast<pid_t>(pid));
    at = end;
  }
  return pids;
}

}  // namespace

std::vector<pid_t> children_in_proc() {
  std::vector<pid_t> children;
  const std::string me = std::to_string(::getpid());
  const std::unique_ptr<DIR, Releaser<closedir>> all(::opendir("/proc"));
  while (all) {
    const dirent* entry = ::readdir(all.get());
    if (entry == nullptr) break;
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = proc_text(std::string("/proc/") + entry->d_name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    if (stat.compare(close + 4, me.size() + 1, me + " ") == 0) {
      children.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
  }
  return children;
}

namespace {

// What the tool left, which came back to us as its subreaper, in whatever
// group or session it moved to: our children that are no tool at work (a
// batch's other jobs have theirs). Looked for only when the kernel says
// there is a child at all.
std::vector<pid_t> own_children() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return {};  // ECHILD: none
  auto listed = listed_children();
  std::vector<pid_t> children = listed ? std::move(*listed) : children_in_proc();
  std::erase_if(children, undo_tracks_child);
  return children;
}
#endif

}  // namespace

bool end_strays() {
  bool running = false;
#if defined(PR_SET_CHILD_SUBREAPER)
  const std::lock_guard children(children_lock());
  for (std::vector<pid_t> strays = own_children(); !strays.empty(); strays = own_children()) {
    for (const pid_t stray : strays) ::kill(stray, SIGKILL);
    for (const pid_t stray : strays) {
      int status = 0;
      while (::waitpid(stray, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) running = true;
    }
  }
#endif
  return running;
}

std::mutex& children_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace faceattr
