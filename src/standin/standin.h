// A local HTTPS stand-in for the face service, for trying faceattr without
// an account and for its tests. It records every request as it came over the
// wire and answers as it is told to; it can check requests as the service
// would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/releaser.h"
#include "common/unique_fd.h"

namespace standin {

// One request as received.
struct Request {
  std::string head;  // the request line and headers, as sent, up to the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The values of headers named `name` (regardless of case).
  std::vector<std::string> header(const std::string& name) const;
};

// How to answer one request.
struct Reply {
  enum class Kind {
    kHttp,     // status line, headers and body
    kRaw,      // `body` sent as it is, then the connection closed
    kSilent,   // nothing at all; the connection is held until the client goes
    kCut,      // the headers and half of the body, then the connection closed
    kStream,   // a body of `stream_bytes` bytes of 'x', sent as fast as taken
    kEndlessTrailers,  // a chunked `body`, then trailer lines until the client goes
  };
  Kind kind = Kind::kHttp;
  int status = 200;
  std::string body;
  // Deliver the body in pieces of these sizes (the rest in one last piece),
  // with a pause between them so that each arrives on its own.
  std::vector<std::size_t> pieces;
  std::size_t stream_bytes = 0;
  std::chrono::milliseconds delay{0};   // before the answer starts
  std::chrono::milliseconds pause{60};  // between pieces
  std::string headers;                  // further header lines, each ending in CRLF
  // Send the body chunked (in `pieces`, if given) with these trailer lines,
  // each ending in CRLF, in place of a Content-Length.
  bool chunked = false;
  std::string trailers;
};

// A throwaway self-signed certificate for `names` (subjectAltName entries:
// 127.0.0.1 and localhost unless told otherwise), and its key: P-256, or
// RSA for servers of older TLS.
struct Identity {
  explicit Identity(const std::string& names = "IP:127.0.0.1,DNS:localhost", bool rsa = false);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  std::string cert_pem;
  std::string key_pem;
};

using SslContext = std::unique_ptr<SSL_CTX, faceattr::Releaser<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, faceattr::Releaser<SSL_free>>;

// A TCP socket bound to 127.0.0.1 on `port` (0: a free one); it listens when
// `backlog` is positive, and never accepts unless its owner does.
struct LoopbackSocket {
  faceattr::UniqueFd fd;
  int port = 0;
};
LoopbackSocket bind_loopback(int backlog, int port = 0);

// Accepts connections on a listening socket, each served on a thread of its
// own by `serve` (given the connection's descriptor), until stopped.
class Acceptor {
 public:
  Acceptor(LoopbackSocket listener, std::function<void(int fd)> serve);
  ~Acceptor() { stop(); }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Ends the connections and waits for their threads; an owner calls it
  // before what `serve` uses goes.
  void stop();
  int port() const { return port_; }
  int listen_fd() const { return listen_fd_.get(); }
  int connections() const { return connections_.load(); }

 private:
  void accept_all();

  faceattr::UniqueFd listen_fd_;
  int port_;
  std::function<void(int fd)> serve_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> client_fds_;       // open connections, guarded by mutex_
  std::vector<std::thread> workers_;  // one a connection, guarded by mutex_
  std::thread thread_;
};

// A TLS server context that presents `identity`.
SslContext server_context(const Identity& identity);

// Limits a TLS server context to the versions from `min` to `max`
// (OpenSSL's numbers; 0: no limit) and to `ciphers` (empty: the defaults).
void limit_tls(SSL_CTX* ctx, int min, int max, const std::string& ciphers);
// What a server of TLS 1.0 and 1.1 with RSA key exchange offers.
inline constexpr char kOldTlsCiphers[] = "AES128-SHA:AES256-SHA:@SECLEVEL=0";

// The server side of a TLS connection on `fd`, once its handshake is done;
// null when the handshake fails.
Ssl accept_tls(SSL_CTX* ctx, int fd);
// Writes all of `bytes`; false once the connection has gone.
bool write_all(SSL* ssl, std::string_view bytes);
// Appends what arrives next; false once the connection has gone.
bool read_more(SSL* ssl, std::string& buffer);

// Where the stand-in keeps its CA file: a folder it is given, or a new one
// under TMPDIR; what it made there goes with it.
class CertFolder {
 public:
  explicit CertFolder(const std::string& given = {});
  ~CertFolder();
  CertFolder(const CertFolder&) = delete;
  CertFolder& operator=(const CertFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

struct Options {
  int port = 0;             // 0: a free one
  std::string folder;       // empty: a new temporary folder
  bool check_requests = false;
  // For tests of what a client accepts: the names the certificate is for,
  // and the TLS versions (OpenSSL's numbers; 0: its defaults), RSA key and
  // cipher list of an older server.
  std::string names = "IP:127.0.0.1,DNS:localhost";
  int min_tls = 0;
  int max_tls = 0;
  bool rsa = false;
  std::string ciphers;
};

class Server {
 public:
  // Answers the token path with `default_token_reply()` and the detection
  // path with `default_detect_reply()` until told otherwise.
  Server() : Server(Options{}) {}
  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void reply(const std::string& path, Reply reply);
  // Take request bodies slowly: a pause before each read, and a small
  // receive buffer so that the client feels it.
  void throttle_reads(std::chrono::milliseconds pause);
  // Leave request bodies unread until release(); waiting() counts the
  // requests whose heads have come and whose bodies wait.
  void hold_bodies();
  // Close the connection of each of the next `count` requests with a body
  // once half of the body has come, with no reply, as a server that ends
  // idle connections does; such a request is not recorded.
  void cut_bodies(int count) { cut_bodies_ = count; }
  // Never answer "Expect: 100-continue", as an HTTP/1.0 server does not.
  void never_continue() { never_continue_ = true; }
  void release();
  int waiting() const { return waiting_.load(); }

  int port() const { return acceptor_->port(); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // A PEM file with the certificate to trust for this server.
  const std::string& ca_file() const { return ca_file_; }

  std::vector<Request> requests() const;
  void forget_requests();
  int connections() const { return acceptor_->connections(); }
  // How many request heads have come, bodies whole or not.
  int heads() const { return heads_.load(); }

  static Reply default_token_reply();
  static Reply default_detect_reply();
  // What the service answers for a photo of one face: the five attributes
  // faceattr asks for.
  static Reply example_detect_reply();
  // The token that a checking stand-in issues and accepts.
  static constexpr char kToken[] = "24.standin-0123456789abcdef";

 private:
  void serve_connection(int fd);
  bool send_reply(SSL* ssl, const Reply& reply, std::string& buffer);

  Identity identity_;
  CertFolder folder_;
  std::string ca_file_;
  bool check_requests_;
  SslContext ctx_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> read_pause_ms_{0};
  std::atomic<int> waiting_{0};
  std::atomic<bool> never_continue_{false};
  std::atomic<int> cut_bodies_{0};
  std::atomic<int> heads_{0};
  bool holding_ = false;  // guarded by mutex_
  std::condition_variable released_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::unique_ptr<Acceptor> acceptor_;
};

// What a checking stand-in answers a request, as the service would: a
// refusal, or nothing (the reply it was told to give).
std::optional<Reply> check_request(const Request& request);

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace standin
