#include "encoding/getbase64.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text.h"

extern char** environ;

namespace faceattr {
namespace {

constexpr std::size_t kReadBlock = 1 << 16;

Failure encoding_error(std::string text) { return fail(ExitStatus::kEncoding, std::move(text)); }

// The image's permission bits, once it is known to be a regular file we may
// read. Opened without blocking, so that a FIFO cannot stall the run.
Expected<mode_t> check_image(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return encoding_error("cannot read image " + shown_path(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return encoding_error("cannot read image " + shown_path(path) + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return encoding_error("cannot read image " + shown_path(path) + ": it is a directory");
  if (!S_ISREG(st.st_mode)) {
    return encoding_error("cannot read image " + shown_path(path) + ": it is not a regular file");
  }
  return static_cast<mode_t>(st.st_mode & 07777);
}

// Only a regular file, or nothing, may stand at the side file's name.
Expected<Done> check_side_file_name(const std::string& path) {
  const auto refused = [&](const std::string& why) {
    return encoding_error("cannot create side file " + shown_path(path) + ": " + why);
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Done{};
    return refused(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (S_ISDIR(st.st_mode)) return refused(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refused("it is not a regular file");
  return Done{};
}

// What a new file may be: the mode of a file created as usual, and no more
// than the image allows.
mode_t side_file_mode(mode_t image_mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return image_mode & 0666 & ~mask;
}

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

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The tool starts with SIGPIPE at its default, whatever we ignore, and with
// the signal mask the program was given.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  explicit SpawnAttributes(const sigset_t& mask) {
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

Expected<pid_t> spawn_tool(const std::string& image_path, int output_fd) {
  FileActions files;
  if (int err = posix_spawn_file_actions_adddup2(&files.actions, output_fd, STDOUT_FILENO); err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
  std::string tool = "base64";
  std::string argument = tool_argument(image_path);
  char* argv[] = {tool.data(), argument.data(), nullptr};
  std::vector<char*> env = tool_environment();
  // A signal that comes before the child is tracked would leave it running.
  SignalsHeld held;
  SpawnAttributes attributes(held.previous());
  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, tool.c_str(), &files.actions, &attributes.attributes, argv, env.data());
      err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
  track_child(pid);
  return pid;
}

// Reaps the child; the signal handlers stop tracking it in the same step, so
// they never signal a number that may already name another process.
Expected<int> reap(pid_t pid) {
  int status = 0;
  SignalsHeld held;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  track_child(0);
  if (reaped < 0) return encoding_error(std::string("cannot wait for base64: ") + std::strerror(errno));
  return status;
}

Expected<Done> tool_result(const Expected<int>& reaped, const std::string& image_path) {
  if (!reaped) return reaped.error();
  const int status = *reaped;
  if (WIFSIGNALED(status)) {
    return encoding_error("base64 was ended by signal " + std::to_string(WTERMSIG(status)) + " on " +
                          shown_path(image_path));
  }
  // Where posix_spawn forks rather than sharing memory with the child (some
  // emulators, some libcs), a tool that cannot be run shows as status 127.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return encoding_error("cannot run base64: not found or not executable (exit status 127)");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return encoding_error("base64 failed on " + shown_path(image_path) + " (exit status " +
                          std::to_string(WEXITSTATUS(status)) + ")");
  }
  return Done{};
}

}  // namespace

std::string side_file_path(const std::string& image_path) { return image_path + "_base64"; }

Expected<std::size_t> read_side_file_at(int fd, const std::string& path, char* into, std::size_t size,
                                        std::uint64_t offset) {
  ssize_t n;
  while ((n = ::pread(fd, into, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  if (n < 0) return encoding_error("cannot read side file " + shown_path(path) + ": " + std::strerror(errno));
  return static_cast<std::size_t>(n);
}

std::string tool_argument(const std::string& image_path) {
  return image_path.starts_with('-') ? "./" + image_path : image_path;
}

Expected<Base64Job> Base64Job::start(const std::string& image_path) {
  auto image_mode = check_image(image_path);
  if (!image_mode) return image_mode.error();
  const std::string side_path = side_file_path(image_path);
  if (auto checked = check_side_file_name(side_path); !checked) return checked.error();

  auto output = TempFile::create(side_path, "side file", ExitStatus::kEncoding);
  if (!output) return output.error();
  if (::fchmod(output->fd(), side_file_mode(*image_mode)) != 0) {
    return encoding_error("cannot create side file " + shown_path(side_path) + ": " + std::strerror(errno));
  }
  auto pid = spawn_tool(image_path, output->fd());
  if (!pid) return pid.error();
  return Base64Job(image_path, std::move(*output), *pid);
}

Base64Job::Base64Job(Base64Job&& other) noexcept
    : image_path_(std::move(other.image_path_)), output_(std::move(other.output_)), pid_(std::exchange(other.pid_, 0)) {}

Base64Job::~Base64Job() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGKILL);
  (void)reap(pid_);
}

Expected<SideFile> Base64Job::wait(const SideFileReader& reader) {
  const std::string side_path = side_file_path(image_path_);
  auto block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  std::uint64_t offset = 0;
  bool ended = false;
  for (;;) {
    auto n = read_side_file_at(output_.fd(), side_path, block.get(), kReadBlock, offset);
    if (!n) return n.error();
    if (*n > 0) {
      reader(std::string_view(block.get(), *n));
      offset += *n;
      continue;
    }
    if (ended) break;
    // Nothing new. Ended or not, the child stays unreaped (and tracked)
    // until it is reaped with the signals held.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      break;  // reaping tells why
    }
    if (info.si_pid != 0) {
      ended = true;  // what it wrote last is read on the next round
    } else {
      ::poll(nullptr, 0, 1);
    }
  }
  if (auto status = tool_result(reap(std::exchange(pid_, 0)), image_path_); !status) return status.error();
  if (auto renamed = output_.rename_over_target(); !renamed) return renamed.error();
  return SideFile{side_path, output_.release_fd(), offset};
}

Expected<SideFile> getbase64(const std::string& image_path, const SideFileReader& reader) {
  auto job = Base64Job::start(image_path);
  if (!job) return job.error();
  return job->wait(reader);
}

}  // namespace faceattr
