// What a local HTTPS server on 127.0.0.1 needs: a throwaway certificate, a
// TLS server context, a listening socket whose connections are each served
// on a thread of their own, and the folder that holds the certificate for
// clients to trust. The stand-in of the service is built on it, and so are
// the tests' scripted servers and proxy.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/releaser.h"
#include "common/unique_fd.h"

namespace standin {

// Throws std::runtime_error("stand-in: WHAT") unless `ok`.
void check(bool ok, const char* what);

// Who signs a server's certificate: the certificate itself, or an
// authority of its own, whose certificate the server sends with its own
// (as some do, the root included) or does not (as most do).
enum class Signer { kSelf, kAuthority, kAuthoritySent };

// A throwaway certificate for `names` (subjectAltName entries: 127.0.0.1
// and localhost unless told otherwise), and its key: P-256, or RSA for
// servers of older TLS.
struct Identity {
  explicit Identity(const std::string& names = "IP:127.0.0.1,DNS:localhost", bool rsa = false,
                    Signer signer = Signer::kSelf);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  std::string cert_pem;
  std::string key_pem;
  std::string authority_pem;  // what a client trusts: the signer's certificate
  std::string chain_pem;      // sent after the server's own; empty: none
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

// A port on 127.0.0.1 where nothing listens.
int closed_port();

// Accepts connections on a listening socket, each served on a thread of its
// own by `serve` (given the connection's descriptor), until stopped. With
// `max_active` connections being served, further ones wait in the listen
// queue until one ends, so that what the connections hold stays bounded and
// a client meets a delay, not a reset.
class Acceptor {
 public:
  Acceptor(LoopbackSocket listener, std::function<void(int fd)> serve, int max_active = 0);
  ~Acceptor() { stop(); }
  // Starts accepting, once the owner holds the acceptor where `serve` finds
  // it.
  void start();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Ends the connections and waits for their threads; an owner calls it
  // before what `serve` uses goes.
  void stop();
  int port() const { return port_; }
  int listen_fd() const { return listen_fd_.get(); }
  int connections() const { return connections_.load(); }

  using Clock = std::chrono::steady_clock;
  // Ends connection `fd` (its reads and writes fail at once) if it is still
  // being served at `when`; Clock::time_point::max(): never.
  void set_deadline(int fd, Clock::time_point when);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void accept_all();
  void join_finished();  // with mutex_ held
  void watch_deadlines();

  faceattr::UniqueFd listen_fd_;
  int port_;
  std::function<void(int fd)> serve_;
  int max_active_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  // The open connections and when each is to be ended, guarded by mutex_.
  std::map<int, Clock::time_point> deadlines_;
  std::list<Worker> workers_;  // guarded by mutex_
  std::condition_variable slot_freed_;
  std::thread thread_;
  std::thread watchdog_;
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
// Appends what arrives next; false once the connection has gone (or its
// socket's receive timeout has passed).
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
};

}  // namespace standin
