/*
 * Opens one TLS connection to a loopback port, writes the given pieces, then gathers what comes
 * back until the server ends the connection or the time is up. A failed TCP connect throws, while
 * a failed handshake is reported as a closed connection. Connecting, pauses and writes all spend
 * from `wait`, but only the reading loop checks it.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace testclient {

Exchange exchange(int port, std::string_view bytes, std::chrono::milliseconds wait) {
  return exchange(port, std::vector<Piece>{{std::string(bytes)}}, wait);
}

Exchange exchange(int port, const std::vector<Piece>& pieces, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const faceattr::UniqueFd fd = loopback::connect_to(port);
  if (!fd.valid()) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  // Makes a blocked read return after 100 ms, so that the loop below can look at the clock.
  const timeval look{0, 100000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &look, sizeof look);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Freed before the context and the descriptor, in reverse order of declaration; SSL_set_fd
  // leaves closing the descriptor to `fd`.
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  Exchange result;
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    result.closed = true;
  }
  // Stops the writing but not the reading, so an answer sent before the refusal is still
  // collected.
  bool refused = false;
  for (const Piece& piece : pieces) {
    if (result.closed || refused) break;
    std::this_thread::sleep_for(piece.pause);
    for (std::string_view bytes = piece.bytes; !bytes.empty();) {
      const int n = SSL_write(ssl.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) {
        refused = true;  // the server may refuse before it has taken all
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  char block[1 << 16];
  while (!result.closed && Clock::now() - start < wait) {
    const int n = SSL_read(ssl.get(), block, sizeof block);
    if (n > 0) {
      result.received.append(block, static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(ssl.get(), n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      continue;  // nothing yet
    }
    // True only after the peer's close_notify; a reset or a bare end of the stream leaves it
    // false.
    result.close_notify = error == SSL_ERROR_ZERO_RETURN;
    result.closed = true;
  }
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace testclient
