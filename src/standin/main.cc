// faceattr-standin: a local stand-in of the face service, to try faceattr
// without an account. It serves the token and detection endpoints on
// 127.0.0.1 with a throwaway certificate, checks requests as the service
// would, and prints on its first line the settings that reach it:
//
//   FACEATTR_BASE_URL=https://127.0.0.1:PORT FACEATTR_CA_FILE=FOLDER/ca.pem
//
// It stops on SIGTERM, SIGINT, SIGHUP or any other signal that would end
// it, and removes what it made. With --control it also takes one command a
// line on standard input, for the benchmark: "connections" prints how many
// connections it has accepted; end of input stops it.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "common/signals.h"
#include "standin/standin.h"

namespace {

constexpr char kUsage[] =
    "usage: faceattr-standin [--port PORT] [--dir FOLDER] [--client-id KEY] [--client-secret KEY]\n"
    "                        [--max-body-mib N] [--idle-seconds N] [--detect-delay-ms N]\n"
    "                        [--control]\n";

int usage_error(const std::string& why) {
  std::fprintf(stderr, "faceattr-standin: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// A whole number from `low` to `high`, or nothing.
bool number_in(const std::string& text, long low, long high, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options{.check_requests = true};
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long number = 0;
    if (arg == "--control") {
      control = true;
    } else if (arg == "--dir" && i + 1 < argc) {
      options.folder = argv[++i];
    } else if (arg == "--client-id" && i + 1 < argc) {
      options.client_id = argv[++i];
    } else if (arg == "--client-secret" && i + 1 < argc) {
      options.client_secret = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      if (!number_in(argv[++i], 1, 65535, number)) return usage_error("--port takes a port number from 1 to 65535");
      options.port = static_cast<int>(number);
    } else if (arg == "--max-body-mib" && i + 1 < argc) {
      if (!number_in(argv[++i], 1, 4096, number)) return usage_error("--max-body-mib takes a number from 1 to 4096");
      options.max_body = static_cast<std::size_t>(number) << 20;
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      if (!number_in(argv[++i], 1, 3600, number)) return usage_error("--idle-seconds takes a number from 1 to 3600");
      options.idle = std::chrono::seconds(number);
    } else if (arg == "--detect-delay-ms" && i + 1 < argc) {
      if (!number_in(argv[++i], 0, 60000, number))
        return usage_error("--detect-delay-ms takes a number from 0 to 60000");
      options.detect_delay = std::chrono::milliseconds(number);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usage_error("unknown argument " + arg);
    }
  }

  // The signals that stop it are taken by this thread alone, in sigwait;
  // the serving threads start with them held.
  sigset_t stop;
  sigemptyset(&stop);
  for (int signo : faceattr::ending_signals()) sigaddset(&stop, signo);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    standin::Service service(options);
    service.start();
    std::cout << "FACEATTR_BASE_URL=" << service.base_url() << " FACEATTR_CA_FILE=" << service.ca_file() << std::endl;
    if (control) {
      std::thread([&service] {
        for (std::string line; std::getline(std::cin, line);) {
          if (line == "connections") std::cout << service.connections() << std::endl;
        }
        ::kill(::getpid(), SIGTERM);
      }).detach();
    }
    int signo = 0;
    sigwait(&stop, &signo);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "faceattr-standin: %s\n", error.what());
    return 1;
  }
  return 0;
}
