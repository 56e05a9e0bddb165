/*
 * Answers CONNECT inside a TLS connection, then copies bytes both ways until one side ends or the
 * proxy stops. The Acceptor hands a connection to `relay`, which notes the target before it
 * decides to refuse or connect. `tunnels_` is read and written under mutex_, and stopping_ is what
 * an idle relay looks at to know it should leave.
 */
#include "support/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "support/loopback.h"

namespace standin {
namespace {

// send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a closed peer a false
// result instead of a SIGPIPE.
bool send_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TlsProxy::TlsProxy(Kind kind)
    : identity_("IP:127.0.0.1,DNS:localhost", kind == Kind::kRelaysOverOldTls),
      ctx_(server_context(identity_)),
      refuse_(kind == Kind::kRefuses) {
  if (kind == Kind::kRelaysOverOldTls) limit_tls(ctx_.get(), TLS1_VERSION, TLS1_1_VERSION, kOldTlsCiphers);
  acceptor_ = std::make_unique<Acceptor>(bind_loopback(16), [this](int fd) { relay(fd); });
  // Started last, since from here on `relay` may use the context and the other members.
  acceptor_->start();
}

TlsProxy::~TlsProxy() {
  // Set before stop(), so that an idle relay can leave when its poll next returns, after 1000 ms
  // at most.
  stopping_ = true;
  acceptor_->stop();
}

std::vector<std::string> TlsProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void TlsProxy::relay(int fd) {
  const Ssl ssl = accept_tls(ctx_.get(), fd);
  if (!ssl) return;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!read_more(ssl.get(), head)) return;
  }
  // "CONNECT 127.0.0.1:PORT HTTP/1.1"; only this machine is a target.
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto target_end = line.find(' ', 8);
  const std::string target = line.rfind("CONNECT ", 0) == 0 ? line.substr(8, target_end - 8) : "";
  {
    std::lock_guard lock(mutex_);
    tunnels_.push_back(target);
  }
  if (refuse_ || !target.starts_with("127.0.0.1:")) {
    write_all(ssl.get(),
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
              "Content-Length: 0\r\n\r\n");
    return;
  }
  faceattr::UniqueFd upstream = loopback::connect_to(std::stoi(target.substr(10)));
  if (!upstream.valid()) {
    write_all(ssl.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!write_all(ssl.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  char block[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll could sleep
    // while they wait; they are read first.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {upstream.get(), POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0) return;
      if (stopping_) return;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(upstream.get(), block, sizeof block, 0);
        if (n <= 0 || !write_all(ssl.get(), std::string_view(block, static_cast<std::size_t>(n)))) return;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const int n = SSL_read(ssl.get(), block, sizeof block);
    if (n <= 0 || !send_all(upstream.get(), block, static_cast<std::size_t>(n))) return;
  }
}

}  // namespace standin
