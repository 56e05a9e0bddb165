#include "service/wire.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

// Linux tells how much of what was sent the peer acknowledged.
#if defined(__linux__)
#include <linux/tcp.h>
#endif

namespace faceattr {
namespace {

// The local port of a socket; 0 where it has none.
int local_port(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// What the peer's system has acknowledged of what was sent on `socket`.
std::optional<std::uint64_t> acked_on(curl_socket_t socket) {
#if defined(TCP_INFO)
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
#else
  return std::nullopt;
#endif
}

}  // namespace

// OpenSSL's view of a handshake: libcurl makes an SSL_CTX for each new
// connection and hands it over before the handshake; the log rides on it.
struct TlsEvents {
  static int index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  // An alert sent or received while the handshake is under way: the peer
  // refused it (an old protocol, no common cipher), or the client did (a
  // certificate that fails).
  static void event(const SSL* ssl, int where, int) {
    // (Set before the callback, in tls_context.)
    auto* log = static_cast<ConnectionLog*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index()));
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) log->last_handshake_finished_ = true;
    if ((where & SSL_CB_ALERT) != 0 && !SSL_is_init_finished(ssl)) ++log->handshake_alerts_;
  }
};

void ConnectionLog::watch(CURL* transfer) {
  curl_easy_setopt(transfer, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionLog::close_socket);
  curl_easy_setopt(transfer, CURLOPT_CLOSESOCKETDATA, this);
  // (libcurl over another TLS library refuses the option: its handshakes
  // are then judged by libcurl's result code alone.)
  sees_handshakes_ = curl_easy_setopt(transfer, CURLOPT_SSL_CTX_FUNCTION, &ConnectionLog::tls_context) == CURLE_OK &&
                     curl_easy_setopt(transfer, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
}

curl_socket_t ConnectionLog::open(curl_sockaddr* address) {
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) open_.push_back(socket);
  return socket;
}

int ConnectionLog::close_socket(void* self, curl_socket_t socket) {
  auto& log = *static_cast<ConnectionLog*>(self);
  if (const int port = local_port(socket); port != 0) {
    if (auto acked = acked_on(socket)) log.acked_at_close_[port] = *acked;
  }
  std::erase(log.open_, socket);
  return ::close(socket);
}

CURLcode ConnectionLog::tls_context(CURL*, void* ssl_ctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_ex_data(ctx, TlsEvents::index(), self) != 1) return CURLE_OK;
  SSL_CTX_set_info_callback(ctx, &TlsEvents::event);
  auto& log = *static_cast<ConnectionLog*>(self);
  ++log.handshakes_;
  log.last_handshake_finished_ = false;
  return CURLE_OK;
}

std::optional<std::uint64_t> ConnectionLog::acked(int port) const {
  for (const curl_socket_t socket : open_) {
    if (local_port(socket) == port) return acked_on(socket);
  }
  if (auto it = acked_at_close_.find(port); it != acked_at_close_.end()) return it->second;
  return std::nullopt;
}

void ConnectionLog::request_begins(int port) { acked_at_close_.erase(port); }

void RequestSends::watch(CURL* transfer) {
  curl_easy_setopt(transfer, CURLOPT_OPENSOCKETFUNCTION, &RequestSends::open_socket);
  curl_easy_setopt(transfer, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(transfer, CURLOPT_PREREQFUNCTION, &RequestSends::before_send);
  curl_easy_setopt(transfer, CURLOPT_PREREQDATA, this);
}

bool RequestSends::may_go_again() {
  if (sends_ == 0) return true;
  if (sends_ >= kMaxSends) {
    refusal_ = Refusal::kTooMany;
    return false;
  }
  if (ours_) return true;
  if (const auto taken = acked_since_send(); taken && *taken >= kTakenBytes) {
    refusal_ = Refusal::kTaken;
    taken_ = *taken;
    return false;
  }
  if (const auto since = Clock::now() - sent_at_; since >= kRace) {
    refusal_ = Refusal::kLate;
    late_ = since;
    return false;
  }
  return true;
}

// A connection opened for a request that was sent before is one for
// sending it again: refused here, no connection is opened.
curl_socket_t RequestSends::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto& sends = *static_cast<RequestSends*>(self);
  if (!sends.may_go_again()) return CURL_SOCKET_BAD;
  return sends.log_.open(address);
}

// (A send again on a connection kept from before opens none.)
int RequestSends::before_send(void* self, char*, char*, int, int local_port) {
  auto& sends = *static_cast<RequestSends*>(self);
  if (!sends.may_go_again()) return CURL_PREREQFUNC_ABORT;
  sends.ours_ = false;
  ++sends.sends_;
  sends.sent_at_ = Clock::now();
  sends.port_ = local_port;
  sends.log_.request_begins(local_port);
  sends.acked_at_send_ = sends.log_.acked(local_port);
  return CURL_PREREQFUNC_OK;
}

std::optional<std::uint64_t> RequestSends::acked_since_send() const {
  const auto now = log_.acked(port_);
  if (!now || !acked_at_send_ || *now < *acked_at_send_) return std::nullopt;
  return *now - *acked_at_send_;
}

}  // namespace faceattr
