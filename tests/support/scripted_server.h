// The stand-in as the end-to-end tests drive it: it records every request
// as it came over the wire and answers each path as a case scripts it,
// faults included (replies cut, slow, chunked with endless trailers, or
// none at all; bodies held, read slowly, or cut off halfway).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

// How to answer one request.
struct Reply {
  enum class Kind {
    kHttp,             // status line, headers and body
    kRaw,              // `body` sent as it is, then the connection closed
    kSilent,           // nothing at all; the connection is held until the client goes
    kCut,              // the headers and half of the body, then the connection closed
    kStream,           // a body of `stream_bytes` bytes of 'x', sent as fast as taken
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

// Options for a scripted server: it records requests, takes bodies of any
// size, and waits a long while on silent clients.
Options scripted(Options options = {});

class Server : public Service {
 public:
  // Answers the token path with `default_token_reply()` and the detection
  // path with `default_detect_reply()` until told otherwise (a checking one
  // with the stand-in program's answers).
  Server() : Server(Options{}) {}
  explicit Server(const Options& options);
  ~Server() override;
  using Service::heads;

  void reply(const std::string& path, Reply reply);
  // Answers the requests whose bodies hold `needle` with `replies` in turn,
  // the last one again once the others are used (whatever their path).
  void reply_to_bodies(const std::string& needle, std::vector<Reply> replies);
  // Answers the requests to `path` with `replies` in turn, the last one
  // again once the others are used.
  void reply_in_turn(const std::string& path, std::vector<Reply> replies);
  // Take request bodies slowly: a pause before each read, and a small
  // receive buffer so that the client feels it.
  void throttle_reads(std::chrono::milliseconds pause);
  // Leave request bodies unread until release(); waiting() counts the
  // requests whose heads have come and whose bodies wait.
  void hold_bodies();
  // How many bytes of request bodies have come so far.
  std::size_t body_bytes() const { return body_bytes_.load(); }
  void release();
  int waiting() const { return waiting_.load(); }
  // Never answer "Expect: 100-continue", as an HTTP/1.0 server does not.
  void never_continue() { never_continue_ = true; }
  // Close the connection of each of the next `count` requests with a body
  // once half of the body has come, with no reply, as a server that ends
  // idle connections does; such a request is not recorded.
  void cut_bodies(int count) { cut_bodies_ = count; }
  // Refuse each request whose body is over `limit` bytes as soon as its head
  // has come, as front ends that cap bodies do: with `answer`, a 413 page
  // (to "Expect: 100-continue" too, which is never answered with 100), then
  // a close; dropped_body_bytes() counts what of the bodies still came.
  // Without, the connection is reset at once, with no word.
  void refuse_bodies_over(std::size_t limit, bool answer) {
    refuse_answer_ = answer;
    refuse_over_ = limit;
  }
  std::size_t dropped_body_bytes() const { return dropped_body_bytes_.load(); }
  // How many connections were reset so.
  int resets() const { return resets_.load(); }
  // Answer "Expect: 100-continue" with 100, then reset the connection with
  // the body unread, as a front end that passes the expectation on and
  // then drops the request does; resets() counts them.
  void reset_after_continue() { reset_after_continue_ = true; }
  // Read each body whole, then reset the connection without an answer.
  void reset_after_bodies() { reset_after_bodies_ = true; }
  // Answer each request with a body as soon as its head has come, with its
  // path's reply and the body unread, then close the connection (or, half
  // a second later, reset it), as a front end that judges a request by its
  // head does.
  void answer_heads(bool then_reset = false) {
    answer_heads_then_reset_ = then_reset;
    answer_heads_ = true;
  }
  // How many of those answers went before any byte of the body had come
  // (a client that tired of waiting for 100 Continue sends it anyway).
  int answered_before_bodies() const { return answered_before_bodies_.load(); }
  // Answer every "Expect: 100-continue" with 417 (after `after`) and keep
  // the connection, as a server that takes no expectations does.
  void refuse_expectations(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    refuse_expectations_after_ = static_cast<int>(after.count());
  }
  // Close each of the next `count` connections that are kept alive after a
  // request as soon as the next request begins to arrive, unread: a
  // kept-alive connection that the server closed just as the request began.
  // (Connections accepted from then on take little into the server's
  // system before it is read, as across a real network in that race.)
  // With hold_bodies(), the close waits for release().
  void close_kept_alive(int count);

  // Small replies that the tests pin byte for byte; the checking stand-in
  // answers with the fuller ones that users see.
  static Reply default_token_reply();
  static Reply default_detect_reply();
  static Reply example_detect_reply();

 private:
  bool before_body(SSL* ssl, int fd, const Request& request, std::string& buffer) override;
  // (A server about to refuse, cut or answer ahead of a body says nothing
  // first.)
  bool sends_continue() const override {
    return !never_continue_ && refuse_over_ == 0 && cut_bodies_ <= 0 && !answer_heads_;
  }
  std::optional<std::chrono::milliseconds> refuses_expectations() const override {
    const int after = refuse_expectations_after_.load();
    if (after < 0) return std::nullopt;
    return std::chrono::milliseconds(after);
  }
  bool before_head(SSL* ssl, int fd, bool first) override;
  bool read_body(SSL* ssl, std::string& buffer) override;
  bool answer(SSL* ssl, const Request& request, std::string& buffer) override;
  bool send_reply(SSL* ssl, const Reply& reply, std::string& buffer);

  std::atomic<bool> answer_heads_{false};
  std::atomic<bool> answer_heads_then_reset_{false};
  std::atomic<int> answered_before_bodies_{0};
  std::atomic<bool> reset_after_continue_{false};
  std::atomic<std::size_t> body_bytes_{0};
  std::atomic<int> read_pause_ms_{0};
  std::atomic<int> waiting_{0};
  std::atomic<bool> never_continue_{false};
  std::atomic<int> cut_bodies_{0};
  std::atomic<std::size_t> refuse_over_{0};
  std::atomic<bool> refuse_answer_{false};
  std::atomic<std::size_t> dropped_body_bytes_{0};
  std::atomic<int> resets_{0};
  std::atomic<bool> reset_after_bodies_{false};
  std::atomic<int> refuse_expectations_after_{-1};  // ms; -1: not
  std::atomic<int> close_kept_alive_{0};
  std::mutex script_mutex_;
  bool holding_ = false;  // guarded by script_mutex_
  std::condition_variable released_;
  std::map<std::string, Reply> replies_;  // guarded by script_mutex_
  // By a text in the body: the replies, and how many of them were used.
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> body_replies_;  // guarded by script_mutex_
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> path_replies_;  // guarded by script_mutex_
};

}  // namespace standin
