#include "common/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace faceattr {
namespace {

// Counted on a batch at 32 jobs: at most 207 open at once (3 sockets, a
// pidfd, two side files, the image and a CA file a job, less where a job is
// between steps).
constexpr long kPerJob = 8;
constexpr long kOwn = 16;

// A failed step frees what it had opened before it returns (a connection,
// a CA file read): so few free after it tells that the step ran out.
constexpr int kHeadroom = 8;

// The open files a batch of `jobs` may hold at once: each job's connection
// and libcurl's wake-up pair, its image, side files, tool and a CA file
// read during a handshake, and the process's own.
long open_files_for(long jobs) { return kOwn + kPerJob * jobs; }

std::string limit_text() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "unlimited";
  return std::to_string(limit.rlim_cur);
}

}  // namespace

bool files_ran_out(int error) { return error == EMFILE || error == ENFILE; }

bool files_running_out() {
  int spare[kHeadroom];
  int taken = 0;
  while (taken < kHeadroom && (spare[taken] = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0) ++taken;
  const bool out = taken < kHeadroom && files_ran_out(errno);
  while (taken > 0) ::close(spare[--taken]);
  return out;
}

Failure files_ran_out_failure(int error) {
  return fail(ExitStatus::kTransfer, "ran out of open files (ulimit -n " + limit_text() + "): " + std::strerror(error));
}

Expected<Done> make_room_for(long jobs) {
  const long needed = open_files_for(jobs);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Done{};
  const auto wanted = static_cast<rlim_t>(needed);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    return fail(ExitStatus::kSettings, std::to_string(jobs) + (jobs == 1 ? " job needs" : " jobs need") + " up to " +
                                           std::to_string(needed) + " open files, more than ulimit -n allows (" +
                                           std::to_string(limit.rlim_cur) + "): lower jobs or raise ulimit -n");
  }
  return Done{};
}

}  // namespace faceattr
