// A forward proxy reached over TLS, as company networks run them: it takes
// CONNECT to 127.0.0.1 and relays the bytes, or refuses with 407.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "standin/tls.h"

namespace standin {

class TlsProxy {
 public:
  enum class Kind {
    kRelays,
    kRelaysOverOldTls,  // speaks TLS 1.0 and 1.1 only, with RSA key exchange
    kRefuses,           // every CONNECT, with 407
  };
  explicit TlsProxy(Kind kind = Kind::kRelays);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_->port()); }
  // The proxy's own certificate, to trust beside the service's.
  const std::string& cert_pem() const { return identity_.cert_pem; }
  // The targets of the CONNECT requests it has had.
  std::vector<std::string> tunnels() const;

 private:
  void relay(int fd);

  Identity identity_;
  SslContext ctx_;
  bool refuse_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace standin
