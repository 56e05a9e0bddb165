// faceattr-standin: a local stand-in of the face service, to try faceattr
// without an account. It serves the token and detection endpoints on
// 127.0.0.1 with a throwaway certificate, checks requests as the service
// would, and prints on its first line the settings that reach it:
//
//   FACEATTR_BASE_URL=https://127.0.0.1:PORT FACEATTR_CA_FILE=FOLDER/ca.pem
//
// It stops on SIGTERM, SIGINT or SIGHUP and removes what it made. With
// --control it also takes one command a line on standard input, for the
// benchmark: "connections" prints how many connections it has accepted,
// "forget" drops the requests it has kept; end of input stops it.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "standin/standin.h"

namespace {

constexpr char kUsage[] = "usage: faceattr-standin [--port PORT] [--dir FOLDER] [--control]\n";

int usage_error(const std::string& why) {
  std::fprintf(stderr, "faceattr-standin: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options{.check_requests = true};
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--control") {
      control = true;
    } else if ((arg == "--port" || arg == "--dir") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--dir") {
        options.folder = value;
        continue;
      }
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc() || end != value.data() + value.size() || options.port < 1 || options.port > 65535) {
        return usage_error("--port takes a port number from 1 to 65535");
      }
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usage_error("unknown argument " + arg);
    }
  }

  // The signals that stop it are taken by this thread alone, in sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, signo);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    standin::Server server(options);
    std::cout << "FACEATTR_BASE_URL=" << server.base_url() << " FACEATTR_CA_FILE=" << server.ca_file() << std::endl;
    if (control) {
      std::thread([&server] {
        for (std::string line; std::getline(std::cin, line);) {
          if (line == "connections") std::cout << server.connections() << std::endl;
          if (line == "forget") server.forget_requests();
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
