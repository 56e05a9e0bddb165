#include "encoding/getbase64.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace faceattr {
namespace {

constexpr std::size_t kReadBlock = 1 << 16;

Failure encoding_error(std::string text) { return fail(ExitStatus::kEncoding, std::move(text)); }

Expected<UniqueFd> create_side_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    const int err = errno;
    const char* why = err == ELOOP ? "it is a symbolic link" : std::strerror(err);
    return encoding_error("cannot create side file " + path + ": " + why);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return encoding_error("cannot create side file " + path + ": it is not a regular file");
  }
  // The tool's standard output must not be one of the standard descriptors we
  // were started without, or the redirection would not take.
  if (fd.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.valid()) return encoding_error("cannot create side file " + path + ": " + std::strerror(errno));
    fd = std::move(moved);
  }
  return fd;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The tool starts with SIGPIPE at its default, whatever we ignore.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

Expected<Done> run_tool(const std::string& image_path, int output_fd) {
  FileActions files;
  if (int err = posix_spawn_file_actions_adddup2(&files.actions, output_fd, STDOUT_FILENO); err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
  std::string tool = "base64";
  std::string argument = tool_argument(image_path);
  char* argv[] = {tool.data(), argument.data(), nullptr};
  SpawnAttributes attributes;
  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, tool.c_str(), &files.actions, &attributes.attributes, argv, environ); err != 0) {
    return encoding_error(std::string("cannot run base64: ") + std::strerror(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return encoding_error(std::string("cannot wait for base64: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(status)) {
    return encoding_error("base64 was ended by signal " + std::to_string(WTERMSIG(status)) + " on " + image_path);
  }
  // Where posix_spawn forks rather than sharing memory with the child (some
  // emulators, some libcs), a tool that cannot be run shows as status 127.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return encoding_error("cannot run base64: not found or not executable (exit status 127)");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return encoding_error("base64 failed on " + image_path + " (exit status " + std::to_string(WEXITSTATUS(status)) +
                          ")");
  }
  return Done{};
}

}  // namespace

std::string side_file_path(const std::string& image_path) { return image_path + "_base64"; }

std::string tool_argument(const std::string& image_path) {
  return image_path.starts_with('-') ? "./" + image_path : image_path;
}

Expected<SideFile> getbase64(const std::string& image_path) {
  SideFile side{side_file_path(image_path), {}};
  auto fd = create_side_file(side.path);
  if (!fd) return fd.error();
  side.fd = std::move(*fd);
  auto ran = run_tool(image_path, side.fd.get());
  if (!ran) return ran.error();
  return side;
}

Expected<std::uint64_t> read_side_file(const SideFile& side, const std::function<void(std::string_view)>& sink) {
  auto block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(side.fd.get(), block.get(), kReadBlock, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return encoding_error("cannot read side file " + side.path + ": " + std::strerror(errno));
    }
    if (n == 0) return offset;
    sink(std::string_view(block.get(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace faceattr
