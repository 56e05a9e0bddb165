/*
 * Keeps one nginx running for as long as its object lives. The constructor writes certificate, key
 * and configuration into the temporary folder and returns once the port takes a connection. An
 * nginx that ends early makes `start` give false, and the constructor goes on to another port; one
 * that runs but does not listen ends in an exception instead.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/launch.h"
#include "support/loopback.h"

namespace standin {
namespace {

// The search goes on behind the inserted text, so a `to` that itself contains `from` does not loop
// for ever.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool accepts(int port) { return loopback::connect_to(port).valid(); }

}  // namespace

std::string Nginx::program() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

Nginx::Nginx(const std::string& server_body) {
  const std::string dir = dir_.path().string();
  // The certificate nginx serves is also the file a client is given to trust.
  ca_file_ = dir + "/cert.pem";
  testfiles::write_file(ca_file_, identity_.cert_pem);
  testfiles::write_file(dir + "/key.pem", identity_.key_pem);
  // A port found free may be taken by another test before nginx binds it:
  // then it tries another.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = closed_port();
    if (start(server_body, &why)) return;
  }
  throw std::runtime_error(why);
}

bool Nginx::start(const std::string& server_body, std::string* why) {
  const std::string dir = dir_.path().string();
  // Started by root, nginx gives its temporary folders to its worker's
  // user, nobody by default, which a user namespace that maps root alone
  // (as reprotest's builds run) cannot: the worker is the tests' own user.
  std::string user;
  if (::geteuid() == 0) {
    const passwd* me = ::getpwuid(::geteuid());
    const group* mine = ::getgrgid(::getegid());
    if (me != nullptr && mine != nullptr) user = "user " + std::string(me->pw_name) + " " + mine->gr_name + ";\n";
  }
  // With no daemon and no master, the launched process is the server itself, so pid_ is the right
  // number to poll, signal and wait for.
  std::string config =
      user +
      "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log DIR/error.log;\npid DIR/nginx.pid;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  log_format brief '$server_protocol $request_method $uri $status';\n"
      "  access_log DIR/access.log brief;\n"
      "  client_body_temp_path DIR/body;\n  proxy_temp_path DIR/proxy;\n  fastcgi_temp_path DIR/fastcgi;\n"
      "  uwsgi_temp_path DIR/uwsgi;\n  scgi_temp_path DIR/scgi;\n"
      "  server {\n"
      "    listen 127.0.0.1:PORT ssl http2;\n"
      "    ssl_certificate DIR/cert.pem;\n    ssl_certificate_key DIR/key.pem;\n"
      "    default_type application/json;\n" +
      server_body + "\n  }\n}\n";
  // Plain substrings are replaced, in server_body too: "listen PORT" is filled in, but a longer
  // word such as PORTAL would change as well.
  replace_all(config, "DIR", dir);
  replace_all(config, "PORT", std::to_string(port_));
  testfiles::write_file(dir + "/nginx.conf", config);

  const std::string nginx = program();
  std::string prefix = dir + "/";
  std::string conf = dir + "/nginx.conf";
  pid_ = testlaunch::launch({.argv = {nginx, "-q", "-p", prefix, "-c", conf}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port_)) {
    int status = 0;
    // With WNOHANG this gives 0 while nginx still runs, and its number once it has ended, for
    // instance because the port was taken.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped and its number may be used again, so the destructor must not signal
      // it.
      pid_ = -1;
      *why = "nginx ended: " + testfiles::read_file(dir + "/error.log");
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The wait leaves no zombie, and it comes before the members are destroyed, so nginx is gone when
// dir_ removes the folder it writes to.
Nginx::~Nginx() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Nginx::access_log(std::size_t lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string log = testfiles::read_file(dir_.path() / "access.log");
    // Newlines are counted, so a line still being written does not count. At the deadline the log
    // is returned as it stands, with fewer lines than asked for.
    if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() > deadline) {
      return log;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace standin
