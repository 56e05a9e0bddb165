// Real server software for the tests: nginx from the system's packages, on
// a free loopback port, with its configuration in a temporary folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "standin/tls.h"
#include "support/files.h"

namespace standin {

class Nginx {
 public:
  // The path of nginx, or empty when it is not installed.
  static std::string program();

  // Serves `server_body` (the lines inside a server block, with PORT, DIR
  // and the certificate's paths filled in) over TLS with HTTP/2 offered.
  explicit Nginx(const std::string& server_body);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }
  // One line a request: the protocol, method, path and status. nginx writes
  // a line once it has done with the request, which may be after the client
  // has had its reply: this waits (a few seconds at most) for `lines` lines.
  std::string access_log(std::size_t lines) const;

 private:
  bool start(const std::string& server_body, std::string* why);

  Identity identity_;
  testfiles::TempDir dir_{"faceattr-nginx"};
  std::string ca_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace standin
