// A bare TLS client for the tests that speak to a server byte by byte,
// past what any HTTP library would send.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testclient {

struct Exchange {
  std::string received;               // what came back
  bool closed = false;                // the server ended the connection
  bool close_notify = false;          // and said so first, as TLS asks
  std::chrono::milliseconds took{0};  // until it did, or until `wait` was up
};

// Connects to 127.0.0.1:`port` over TLS (the server's certificate is not
// checked: these tests are about what the server does with what it gets),
// sends `bytes`, and reads until the server closes or `wait` has passed.
Exchange exchange(int port, std::string_view bytes, std::chrono::milliseconds wait);

// The same with the bytes sent in pieces, each after its pause; `wait`
// counts from the start.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
Exchange exchange(int port, const std::vector<Piece>& pieces, std::chrono::milliseconds wait);

}  // namespace testclient
