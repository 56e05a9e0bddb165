// faceattr: sends one image to the face service and prints what it found.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "common/signals.h"
#include "common/status.h"
#include "common/text.h"
#include "driver/batch.h"
#include "driver/help.h"
#include "driver/inputs.h"
#include "driver/output.h"
#include "encoding/getbase64.h"
#include "service/face_service.h"

namespace faceattr {
namespace {

// The one place that prints failures and picks the exit status: the first
// failure of a run decides it. Messages come ready to print: whatever they
// quote from outside has been cleared of secrets and made printable.
class Reporter {
 public:
  ExitStatus operator()(const Failure& failure) {
    if (!failure.library_line.empty()) library_line(failure.library_line);
    message_line(failure.message);
    if (!failure.hint.empty() && failure.hint != hint_shown_) {
      message_line(failure.hint);
      hint_shown_ = failure.hint;
    }
    if (status_ == ExitStatus::kSuccess) status_ = failure.status;
    return status_;
  }

  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_ = ExitStatus::kSuccess;
  std::string hint_shown_;
};

Expected<Done> print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail(ExitStatus::kOutput, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return Done{};
}

// --help and --version, and any other argument that begins with '-', which
// is no option of ours (an image of such a name is ./-name, or follows
// "--"); any other argument is an image path.
std::optional<ExitStatus> answer_option(const std::string& program, const std::string& argument) {
  std::string text;
  Reporter report;
  if (argument == "--help" || argument == "-h") {
    text = help_text(program);
  } else if (argument == "--version") {
    text = version_text();
  } else if (argument.starts_with('-')) {
    return report(fail(ExitStatus::kUsage, "unknown option " + shown_path(argument) + "; see " + program + " --help"));
  } else {
    return std::nullopt;
  }
  if (auto printed = print(text); !printed) return report(printed.error());
  return ExitStatus::kSuccess;
}

// What a run and a batch begin with: where the reply cannot go, nothing is
// asked for; then the settings, and their warnings shown.
Expected<Settings> prepare(bool stdout_closed) {
  if (stdout_closed) return fail(ExitStatus::kOutput, "standard output is closed");
  auto settings = load_settings(process_environment());
  if (!settings) return settings.error();
  // Before any line that quotes what the user gave: an image's name may
  // hold the secret key too.
  hide_secret_key(settings->client_secret);
  for (const std::string& warning : settings->warnings) message_line(warning);
  return settings;
}

ExitStatus run(const std::string& image_path, bool stdout_closed) {
  Reporter report;
  auto settings = prepare(stdout_closed);
  if (!settings) return report(settings.error());

  // The tool encodes the image while the token request is under way. It is
  // started before libcurl opens any socket, so it inherits none.
  auto encoding = getbase64(image_path, std::chrono::seconds(settings->timeout_seconds));
  if (!encoding) return report(encoding.error());
  auto session = Session::open(std::move(*settings));
  if (!session) return report(session.error());

  // The detection request follows whether or not a token came back.
  auto token = post_access_token(*session);
  if (!token) report(token.error());
  // The upload begins as soon as the tool's first line shows the text's
  // length, and streams the rest as the tool writes it.
  auto image = encoded_image(*encoding);
  if (!image) return report(image.error());
  auto reply = post_faceMatch(*session, token ? *token : std::string(), *image);
  if (!reply) report(reply.error());
  // A transfer that ended before the tool did leaves the side file in place
  // all the same.
  if (auto completed = encoding->complete(); !completed) report(completed.error());
  if (!reply) return report.status();

  if (auto printed = print_reply(*reply, session->settings().output); !printed) report(printed.error());
  if (reply->refused) report(*reply->refused);
  return report.status();
}

// What --batch is given: its images, or the list they come from, and the
// lines of earlier batches to go on from.
struct BatchArguments {
  std::vector<std::string> images;
  std::optional<std::string> files0_from;
  std::optional<std::string> resume;
};

Expected<BatchArguments> batch_arguments(const std::string& program, const std::vector<std::string>& arguments) {
  BatchArguments given;
  bool after_dashes = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (after_dashes || !argument.starts_with('-')) {
      given.images.push_back(argument);
      continue;
    }
    if (argument == "--") {
      after_dashes = true;
      continue;
    }
    // --option=VALUE, or --option VALUE.
    bool taken = false;
    for (auto [name, value] : {std::pair{"--files0-from", &given.files0_from}, std::pair{"--resume", &given.resume}}) {
      const std::string option(name);
      if (argument != option && !argument.starts_with(option + "=")) continue;
      if (argument == option && at + 1 == arguments.size()) {
        return fail(ExitStatus::kUsage, option + " needs a file; see " + program + " --help");
      }
      *value = argument == option ? arguments[++at] : argument.substr(option.size() + 1);
      taken = true;
    }
    if (!taken) {
      return fail(ExitStatus::kUsage, "unknown option " + shown_path(argument) + "; see " + program + " --help");
    }
  }
  if (given.files0_from && !given.images.empty()) {
    return fail(ExitStatus::kUsage,
                "--files0-from takes every image from its list: give none beside it; see " + program + " --help");
  }
  if (!given.files0_from && given.images.empty()) {
    return fail(ExitStatus::kUsage, "--batch needs at least one image; see " + program + " --help");
  }
  return given;
}

// Whether standard output is the file at `path`.
bool output_is(const std::string& path) {
  struct stat output {
  }, named{};
  return ::fstat(STDOUT_FILENO, &output) == 0 && ::stat(path.c_str(), &named) == 0 && S_ISREG(output.st_mode) &&
         output.st_dev == named.st_dev && output.st_ino == named.st_ino;
}

// `faceattr --batch IMAGE...`: each image's line on standard output, the
// summary on standard error; 0 when every image succeeded, else 9.
ExitStatus batch(const std::string& program, const std::vector<std::string>& arguments, bool stdout_closed) {
  Reporter report;
  auto given = batch_arguments(program, arguments);
  if (!given) return report(given.error());
  auto settings = prepare(stdout_closed);
  if (!settings) return report(settings.error());
  DoneImages done;
  if (given->resume) {
    std::vector<std::string> warnings;
    auto read = read_done_images(*given->resume, warnings);
    if (!read) return report(read.error());
    for (const std::string& warning : warnings) message_line(warning);
    done = std::move(*read);
    // Lines appended after a cut one begin on a line of their own.
    if (!ends_with_line_end(*given->resume) && output_is(*given->resume)) {
      if (auto printed = print("\n"); !printed) return report(printed.error());
    }
  }
  auto inputs = given->files0_from ? Inputs::files0_from(*given->files0_from, std::move(done))
                                   : Expected<Inputs>(Inputs::of(std::move(given->images), std::move(done)));
  if (!inputs) return report(inputs.error());
  auto result = run_batch(*inputs, std::move(*settings));
  if (!result) return report(result.error());
  if (given->resume) result->skipped = inputs->skipped();
  message_line(batch_summary(*result));
  return result->failed.empty() ? ExitStatus::kSuccess : ExitStatus::kSomeFailed;
}

}  // namespace
}  // namespace faceattr

int main(int argc, char** argv) {
  using faceattr::ExitStatus;
  // Started without standard input, output or error, the files and sockets
  // of the run would take their numbers and get what is meant for them.
  // (Each takes the lowest free number: the one just found closed.) A
  // closed standard output stays a failure all the same.
  const bool stdout_closed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
  // The process holds the secret key and the token: no core dump of it.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "faceattr";
  const bool batch = argc >= 2 && std::strcmp(argv[1], "--batch") == 0;
  // One image, or "--" and one image whose name may begin with '-'.
  const bool after_dashes = argc == 3 && std::strcmp(argv[1], "--") == 0;
  if (!batch && ((argc != 2 && !after_dashes) || (argc == 2 && std::strcmp(argv[1], "--") == 0))) {
    std::printf("%s image_file\n", program.c_str());
    return faceattr::exit_code(ExitStatus::kUsage);
  }
  const std::string argument = argv[after_dashes ? 2 : 1];
  const std::vector<std::string> batch_arguments(argv + (batch ? 2 : argc), argv + argc);
  // A closed standard output shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The tool's exit status is needed, even if we were started with
  // children's ends ignored.
  std::signal(SIGCHLD, SIG_DFL);
  faceattr::install_signal_cleanup();
  if (!after_dashes && !batch) {
    if (auto answered = faceattr::answer_option(program, argument)) return faceattr::exit_code(*answered);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const ExitStatus status =
      batch ? faceattr::batch(program, batch_arguments, stdout_closed) : faceattr::run(argument, stdout_closed);
  curl_global_cleanup();
#ifndef FACEATTR_FULL_EXIT
  // Everything is printed and flushed, and every file and child of the run
  // is seen to: OpenSSL's exit handlers and the destructors of static
  // objects would only cost time (about 2 ms). Builds with sanitizers exit
  // in full, for their leak check.
  ::_exit(faceattr::exit_code(status));
#endif
  return faceattr::exit_code(status);
}
