// What the connections showed beneath libcurl's result codes: how often a
// request went out, how much of it the peer's system acknowledged, and
// whether a TLS handshake that failed held an alert.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace faceattr {

// One a session, watching every connection its transfers open. It outlives
// them all, the shared connection cache among them (which may close a
// connection that an earlier transfer opened), so that libcurl's callbacks
// on a connection never meet a log that is gone.
class ConnectionLog {
 public:
  ConnectionLog() = default;
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  // Sets the callbacks that feed the log on a transfer handle.
  void watch(CURL* transfer);
  // A socket for a new connection, or CURL_SOCKET_BAD.
  curl_socket_t open(curl_sockaddr* address);

  // The bytes that the peer acknowledged on the connection from local port
  // `port`, as it stands or as it was closed; none where the system does not
  // tell (TCP_INFO is Linux's).
  std::optional<std::uint64_t> acked(int port) const;
  // A new request begins on the connection from local port `port`.
  void request_begins(int port);

  // TLS handshakes that libcurl set up, and the alerts sent or received
  // during a handshake, counted over the session: a handshake that failed
  // with neither was cut short.
  long handshakes() const { return handshakes_; }
  long handshake_alerts() const { return handshake_alerts_; }
  // Whether the last handshake that libcurl set up came to its end.
  bool last_handshake_finished() const { return last_handshake_finished_; }
  // Whether libcurl lets the log see its handshakes (only over OpenSSL).
  bool sees_handshakes() const { return sees_handshakes_; }

 private:
  static int close_socket(void* self, curl_socket_t socket);
  static CURLcode tls_context(CURL* transfer, void* ssl_ctx, void* self);
  friend struct TlsEvents;

  std::vector<curl_socket_t> open_;
  // What the peer had acknowledged on each closed connection, by local port.
  std::map<int, std::uint64_t> acked_at_close_;
  long handshakes_ = 0;
  long handshake_alerts_ = 0;
  bool last_handshake_finished_ = false;
  bool sees_handshakes_ = false;
};

// One request across every time it goes out: libcurl sends it again on a
// new connection when a kept-alive one closed as it began, and the
// detection request goes once more without asking first after a 417. This
// is the one place that lets a send go, before its connection is opened:
// whatever a server answers, a request goes out at most kMaxSends times,
// and libcurl's own resend goes only for the race it is for, a kept-alive
// connection closed just as the request began. Once the server's system
// has taken kTakenBytes of the request, or kRace has passed since it began,
// the server was taking it, or gave up waiting for it: it is not sent
// twice.
class RequestSends {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxSends = 2;
  // The head and the TLS records around it stay well under this.
  static constexpr std::uint64_t kTakenBytes = std::uint64_t{16} << 10;
  // The race shows within a round trip.
  static constexpr Clock::duration kRace = std::chrono::seconds(2);
  enum class Refusal { kNone, kTooMany, kTaken, kLate };

  explicit RequestSends(ConnectionLog& log) : log_(log) {}
  // Sets the count on a transfer handle; it must outlive the transfer.
  void watch(CURL* transfer);
  // The next send is the caller's own (after a 417): only the bound holds.
  void resend_next() { ours_ = true; }

  int sends() const { return sends_; }
  Refusal refusal() const { return refusal_; }
  // With kTaken: what the server's system had taken of the send before;
  // with kLate: how long after it began its connection closed.
  std::uint64_t taken() const { return taken_; }
  Clock::duration late() const { return late_; }
  // What the peer acknowledged since the last send began: the request as
  // far as the server's system took it (its head, and what the TLS records
  // add, included). None where the system does not tell.
  std::optional<std::uint64_t> acked_since_send() const;

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int before_send(void* self, char* peer_ip, char* local_ip, int peer_port, int local_port);
  // Whether the request may go once more; if not, why is kept.
  bool may_go_again();

  ConnectionLog& log_;
  int sends_ = 0;
  bool ours_ = false;
  Refusal refusal_ = Refusal::kNone;
  std::uint64_t taken_ = 0;
  Clock::duration late_{};
  int port_ = 0;
  Clock::time_point sent_at_;
  std::optional<std::uint64_t> acked_at_send_;
};

}  // namespace faceattr
