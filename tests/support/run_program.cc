/*
 * Runs one command to its end and gathers its output, its exit status and, on request, its peak
 * memory. The command line grows from the outside in: wrapper, memory measurer, launcher, program
 * and arguments, with script(1) around the whole when a terminal is asked for. One loop then
 * serves both pipes, the watch callback and the timeout, and the process is reaped after it.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/unique_fd.h"
#include "support/launch.h"

namespace runner {
namespace {

std::vector<std::string> launcher() {
  std::vector<std::string> words;
  if (const char* text = std::getenv("FACEATTR_TEST_LAUNCHER")) {
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// A variable set to nothing counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

struct Pipe {
  faceattr::UniqueFd read;
  faceattr::UniqueFd write;
};

// O_CLOEXEC keeps these descriptors out of started processes; the copies that dup2 makes as
// standard streams stay open there.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {faceattr::UniqueFd(fds[0]), faceattr::UniqueFd(fds[1])};
}

// Reads what is there; closes the pipe at its end.
void drain(faceattr::UniqueFd& fd, std::string& into) {
  char block[65536];
  const ssize_t n = ::read(fd.get(), block, sizeof block);
  if (n > 0) {
    // One read a call, since a second could block after poll. An interrupted read leaves the pipe
    // open for the next round.
    into.append(block, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    fd.reset();
  }
}

// The word as a shell reads it back.
std::string quoted(const std::string& word) {
  std::string text = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped one
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

std::string program() { return env_or("FACEATTR_TEST_PROGRAM", FACEATTR_PROGRAM); }

Result run(const Options& options) {
  std::vector<std::string> argv = options.wrapper;
  std::string rss_file;
  if (options.measure_memory) {
    rss_file = (std::filesystem::temp_directory_path() / ("faceattr-rss-" + std::to_string(::getpid()))).string();
    // The measurer runs whatever follows it, so a launcher counts towards the figure and the
    // wrapper does not.
    argv.insert(argv.end(), {env_or("FACEATTR_TEST_PEAK_RSS", FACEATTR_PEAK_RSS), rss_file});
  }
  if (options.command.empty()) {
    for (std::string& word : launcher()) argv.push_back(std::move(word));
    argv.push_back(program());
    argv.insert(argv.end(), options.args.begin(), options.args.end());
  } else {
    // A given command replaces launcher, program and args; the wrapper and the measurer still
    // apply.
    argv.insert(argv.end(), options.command.begin(), options.command.end());
  }
  if (options.on_terminal) {
    // util-linux script(1) runs the command on a new pseudo-terminal.
    std::string command;
    for (const std::string& word : argv) command += quoted(word) + " ";
    // With -e script ends with the command's own status, so exit_status keeps its meaning. Both
    // streams of the command go to the terminal and come back as script's standard output.
    argv = {"script", "-qefc", command, "/dev/null"};
  }

  std::map<std::string, std::string> env = {
      {"PATH", env_or("PATH", "/usr/bin:/bin")},
      {"TMPDIR", std::filesystem::temp_directory_path().string()},
      {"HOME", (std::filesystem::temp_directory_path() / "faceattr-no-home").string()},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Applied last, so a test can override the defaults above, PATH and HOME among them.
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> env_texts;
  for (const auto& [key, value] : env) env_texts.push_back(key + "=" + value);

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // Found through PATH (the launcher or script), as a shell would, with
  // every signal at its default and none blocked, as a login shell starts
  // a command.
  testlaunch::Launch what{.argv = argv,
                          .env = env_texts,
                          .stdout_fd = options.stdout_fd >= 0 ? options.stdout_fd : out.write.get(),
                          .stdout_path = options.stdout_path,
                          .stderr_fd = err.write.get(),
                          .stdin_null = true,
                          .cwd = options.cwd,
                          .default_signals = true};
  const pid_t pid = testlaunch::launch(what);
  // The child has its own copies. A write end left open here would keep the pipes from ever
  // reaching their end, and the loop would run into the timeout.
  out.write.reset();
  err.write.reset();

  Result result;
  // With no reader left, the program's writes to this pipe raise SIGPIPE, or fail with EPIPE if it
  // ignores the signal.
  if (options.stdout_closed_pipe) out.read.reset();
  bool watching_done = false;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Waits for the end of both pipes, not of the process: a descendant that keeps one open holds
  // the run here until the timeout.
  while (out.read.valid() || err.read.valid()) {
    // poll passes over the negative descriptor of a closed pipe.
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const bool watching = options.watch && !watching_done;
    // While watching, the callback gets its turn at least every 20 ms or so; with 5 ms left the
    // wait is 5. Otherwise poll sleeps until there is output or the time is up.
    const int wait_ms = watching ? std::min<int>(20, static_cast<int>(left.count())) : static_cast<int>(left.count());
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    if (watching && options.watch(pid)) {
      if (options.signal != 0) ::kill(pid, options.signal);
      watching_done = true;
    }
    // A pipe whose writers are gone can report POLLHUP without POLLIN; drain has to run then too,
    // to read the end and close it.
    if (out.read.valid() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out.read, result.out);
    if (err.read.valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err.read, result.err);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Read after the wait, because the measurer writes the file once its program has ended. If it
  // was killed first there is no file, and max_rss_kib keeps its initial value.
  if (options.measure_memory) {
    std::ifstream(rss_file) >> result.max_rss_kib;
    std::remove(rss_file.c_str());
  }
  // As a shell counts: exit 3 gives 3, and death by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace runner
