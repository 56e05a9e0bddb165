// A local HTTPS stand-in for the face service, for trying faceattr without
// an account: the token and detection endpoints on 127.0.0.1 with a
// throwaway certificate. It reads requests as a careful server does (bounded
// heads and bodies, lengths checked, idle connections closed), can check them
// as the service would, and answers each path as it is told to. The tests'
// scripted servers build their faults on it.
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/tls.h"

namespace standin {

// One request as received.
struct Request {
  std::string head;  // the request line and headers, as sent, up to the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::size_t content_length = 0;
  std::string body;
  // For a body read as it came (BodySketch): whether each string too long
  // to keep, written in `body` as "\u0001N", is Base64.
  std::vector<bool> long_strings;

  // The values of headers named `name` (regardless of case).
  std::vector<std::string> header(const std::string& name) const;
};

// Base64 text as the tool writes it: the alphabet in groups of four, "="
// only to pad the last group, line breaks anywhere. Taken a character at a
// time, so that a text need not be held whole.
class Base64Check {
 public:
  void take(char c) {
    if (c == '\n' || c == '\r') return;
    const bool letter = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (c == '=') {
      ++padding_;
    } else if (!letter || padding_ > 0) {
      bad_ = true;
    }
    ++count_;
  }
  // A character that no Base64 text holds.
  void refuse() { bad_ = true; }
  bool ok() const { return !bad_ && count_ > 0 && count_ % 4 == 0 && padding_ <= 2; }

 private:
  std::size_t count_ = 0;
  std::size_t padding_ = 0;
  bool bad_ = false;
};

// A JSON body read as it streams in, so that a large one is never held
// whole: what stands outside its strings, its member names, and its values
// of up to `keep` bytes, are kept as they came; a longer value (the image) is kept as
// "\u0001N", N its number, and as it passes only checked for whether it is
// Base64 as the tool writes it. At most kMaxSketch bytes are kept, which a
// body of the service's few members never nears.
class BodySketch {
 public:
  static constexpr std::size_t kMaxSketch = std::size_t{64} << 10;
  explicit BodySketch(std::size_t keep = 256) : keep_(keep) {}
  void feed(std::string_view bytes);
  // `request` with the sketch as its body.
  Request sketched(Request request) const;

 private:
  void decode(char c);
  void take(char c);
  void refuse();
  void keep(char c);

  std::size_t keep_;
  std::string sketch_;
  std::vector<bool> long_strings_;
  bool in_string_ = false;
  bool after_colon_ = false;  // the last character outside strings was ':'
  bool is_value_ = false;     // the string is a member's value
  int escape_ = 0;            // 0: none; 1: after a backslash; 2 to 5: in \uXXXX
  unsigned code_ = 0;
  std::string text_;  // the string so far, while it is short enough to keep
  Base64Check check_;
  std::size_t decoded_ = 0;  // characters of the string so far, decoded
  bool marked_ = false;      // it begins with the mark's own byte
};

// A plain answer: the status line's code, further header lines (each ending
// in CRLF) and the body, sent with its Content-Length.
struct Answer {
  // Not an answer: the peer has gone, and nobody is left to answer.
  static constexpr int kPeerGone = 0;
  int status = 200;
  std::string body;
  std::string headers;
};

struct Options {
  int port = 0;        // 0: a free one
  std::string folder;  // empty: a new temporary folder
  bool check_requests = false;
  // The application's keys that the checking stand-in takes; empty: any.
  std::string client_id;
  std::string client_secret;
  bool record = false;  // keep every request, for requests()
  // What one connection may hold: a request head and a body of at most
  // these sizes (431 and 413 past them, the body left unread), and how long
  // it may stay silent before it is closed; and how many connections are
  // served at once (further ones wait in the listen queue until one ends).
  std::size_t max_head = std::size_t{64} << 10;
  std::size_t max_body = std::size_t{64} << 20;
  std::chrono::seconds idle{30};
  // How long a detection reply waits once its request is read, as a
  // service's analysis takes time.
  std::chrono::milliseconds detect_delay{0};
  // (As many as a batch of faceattr opens at its most jobs, so that a
  // rehearsal of one never waits for a kept-alive connection to idle out.)
  int max_connections = 32;
  // How long a connection may take, however it spaces its bytes: from its
  // start to a whole request head (the TLS handshake included), from the
  // first byte of a later head to its end, and for a body that much more
  // for every MiB of it. 0: no bound but `idle`.
  std::chrono::seconds head_time{5};
  // For tests of what a client accepts: the names the certificate is for,
  // and the TLS versions (OpenSSL's numbers; 0: its defaults), RSA key and
  // cipher list of an older server.
  std::string names = "IP:127.0.0.1,DNS:localhost";
  int min_tls = 0;
  int max_tls = 0;
  bool rsa = false;
  std::string ciphers;
  Signer signer = Signer::kSelf;  // who signs its certificate (ca_file() holds the signer's)
};

class Service {
 public:
  // Answers the token path with `token_answer()` and the detection path
  // with `example_detect_answer()`. It accepts no connection before start().
  explicit Service(const Options& options);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void start();
  // Ends every connection and waits for them; a derived class calls it
  // first in its destructor, before what its hooks use goes.
  void stop();

  int port() const { return acceptor_->port(); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // A PEM file with the certificate to trust for this server.
  const std::string& ca_file() const { return ca_file_; }

  std::vector<Request> requests() const;  // with Options::record
  int connections() const { return acceptor_->connections(); }

  // The token that a checking stand-in issues and accepts.
  static constexpr char kToken[] = "24.standin-0123456789abcdef";
  static Answer token_answer();
  // What the service answers for a photo of one face: the five attributes
  // faceattr asks for.
  static Answer example_detect_answer();

 protected:
  // Hooks for scripted servers. After a request's head (its length checked)
  // and before its body is read; false: the connection is done with.
  virtual bool before_body(SSL* ssl, int fd, const Request& request, std::string& buffer);
  // Whether to answer "Expect: 100-continue", as HTTP/1.1 servers do.
  virtual bool sends_continue() const { return true; }
  // Before each request's head on a connection (`first`: its first); false:
  // the connection is done with.
  virtual bool before_head(SSL*, int, bool) { return true; }
  // Whether to answer "Expect: 100-continue" with 417, after how long, and
  // go on to the connection's next request, as servers that take no
  // expectations do; none: not.
  virtual std::optional<std::chrono::milliseconds> refuses_expectations() const { return std::nullopt; }
  // Reads more of a body.
  virtual bool read_body(SSL* ssl, std::string& buffer) { return read_more(ssl, buffer); }
  // Answers a whole request; false: the connection is done with.
  virtual bool answer(SSL* ssl, const Request& request, std::string& buffer);

  // The checking stand-in's refusal of a request, if it refuses it.
  std::optional<Answer> refusal(const Request& request) const;
  static bool send(SSL* ssl, const Answer& answer);
  int listen_fd() const { return acceptor_->listen_fd(); }
  // Ends a connection so that the client reads what was sent before the
  // end: a clean close, then what still comes is dropped for a while.
  static void close_gently(SSL* ssl, int fd);

  // How many request heads have come, bodies whole or not (for a scripted
  // server's tests).
  int heads() const { return heads_.load(); }

  const Options options_;
  std::atomic<bool> stopping_{false};

 private:
  void serve_connection(int fd);
  // Reads a request's head and checks its length; an answer when it is
  // refused.
  std::optional<Answer> read_head(SSL* ssl, int fd, std::string& buffer, Request& request, bool first);
  // Ends connection `fd` once `time` from now has passed; zero: never.
  void end_after(int fd, std::chrono::steady_clock::duration time);

  Identity identity_;
  CertFolder folder_;
  std::string ca_file_;
  SslContext ctx_;
  std::atomic<int> heads_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::unique_ptr<Acceptor> acceptor_;
};

// What a checking stand-in answers a request, as the service would: a
// refusal, or nothing (the answer it was told to give).
// `client_id` and `client_secret`, where not empty, are the only keys taken.
std::optional<Answer> check_request(const Request& request, const std::string& client_id = {},
                                    const std::string& client_secret = {});

// The text of a status code, for the status line.
const char* reason(int status);

}  // namespace standin
