/*
 * Serves HTTP/1.1 over TLS on a loopback port, one serve_connection call for a connection's whole
 * life. start hands accepted sockets to that call, which makes the handshake and then loops over
 * head, expectation, body and answer until the peer leaves, a step fails, the client asked to
 * close or stop was called. One buffer runs through the loop and carries bytes read beyond a
 * request into the next one. Time limits on heads and bodies are set as deadlines with the
 * acceptor, so start must have made it first. The recorded requests are shared between connections
 * under mutex_.
 */
#include "standin/standin.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "standin/http.h"

namespace standin {

// The token handed out is the constant that check_request demands of a detection request, so the
// two endpoints fit together without stored state.
Answer Service::token_answer() {
  return Answer{.body = std::string(R"({"refresh_token":"25.standin","expires_in":2592000,"access_token":")") + kToken +
                        R"(","scope":"brain_all_scope","session_key":"standin"})"};
}

Answer Service::example_detect_answer() {
  return Answer{.body = R"({"error_code":0,"error_msg":"SUCCESS","log_id":3598421577,"timestamp":1766400000,)"
                        R"("cached":0,"result":{"face_num":1,"face_list":[{"face_token":"face-0001",)"
                        R"("location":{"left":118.4,"top":96.2,"width":204,"height":198,"rotation":-3},)"
                        R"("face_probability":1,"face_type":{"type":"human","probability":0.99},)"
                        R"("gender":{"type":"female","probability":0.98},"age":28,"beauty":72.35,)"
                        R"("emotion":{"type":"happy","probability":0.91}}]}})"};
}

Service::Service(const Options& options)
    : options_(options), identity_(options.names, options.rsa, options.signer), folder_(options.folder) {
  // Writing to a connection the peer has closed must fail as a write, not end the process. The
  // setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  ca_file_ = (std::filesystem::path(folder_.path()) / "ca.pem").string();
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the next line opens it.
  std::ofstream(ca_file_) << identity_.authority_pem;
  check(std::ifstream(ca_file_).good(), "cannot write the CA file");
  ctx_ = server_context(identity_);
  limit_tls(ctx_.get(), options.min_tls, options.max_tls, options.ciphers);
}

Service::~Service() { stop(); }

void Service::start() {
  acceptor_ = std::make_unique<Acceptor>(
      bind_loopback(SOMAXCONN, options_.port),
      [this](int fd) {
        // Head and body pieces go out as they are written, as from a real
        // server.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_connection(fd);
      },
      options_.max_connections);
  acceptor_->start();
}

void Service::stop() {
  // The flag goes up first, so a connection that comes back to the top of its loop meanwhile takes
  // no further request. Without an earlier start there is no acceptor and nothing more to do.
  stopping_ = true;
  if (acceptor_) acceptor_->stop();
}

std::vector<Request> Service::requests() const {
  // The copy is made under the lock, so the caller can read it while connections go on adding
  // requests.
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Service::send(SSL* ssl, const Answer& answer) {
  // The answer's own headers must be empty or whole lines that end in \r\n, since the blank line
  // follows them directly. Content-Length lets the client find the body's end on a connection that
  // stays open.
  return write_all(ssl, "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\n" + answer.headers + "\r\n" + answer.body);
}

void Service::close_gently(SSL* ssl, int fd) {
  // The TLS close notice goes out through the socket, so it has to come before the writing side is
  // shut.
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  // A close with unread bytes would reset the connection, and the client
  // could lose the answer: what still comes is read for a while and dropped.
  std::string dropped;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until && read_more(ssl, dropped)) dropped.clear();
}

// Sets when the connection must end, counted from now. A zero time lifts the limit, and a
// head_time of zero turns these limits off altogether. serve_connection scales the body's time by
// whole MiB: a body of 3 MiB gets four times head_time.
void Service::end_after(int fd, std::chrono::steady_clock::duration time) {
  const bool bounded = options_.head_time.count() > 0 && time.count() > 0;
  acceptor_->set_deadline(fd, bounded ? Acceptor::Clock::now() + time : Acceptor::Clock::time_point::max());
}

// Reads one head and leaves in the buffer whatever followed it. Nothing returned means that the
// request may go on to its body; otherwise the answer is to be sent and the connection ended,
// except for kPeerGone, which tells the caller to send nothing.
std::optional<Answer> Service::read_head(SSL* ssl, int fd, std::string& buffer, Request& request, bool first) {
  const auto too_large = [] {
    return Answer{
        .status = 431, .body = R"({"error":"request_header_fields_too_large"})", .headers = "Connection: close\r\n"};
  };
  // A later head has its time from its first byte; till then the idle time
  // bounds the wait. (The first one's time runs from the connection's start.)
  bool timed = first;
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!timed && !buffer.empty()) {
      end_after(fd, options_.head_time);
      timed = true;
    }
    // Bounds the buffer while no blank line has come; the same test after the loop catches a long
    // head whose end arrived with the last read.
    if (buffer.size() > options_.max_head) return too_large();
    if (!read_more(ssl, buffer)) return Answer{.status = Answer::kPeerGone};
  }
  if (end > options_.max_head) return too_large();
  request = parse_head(buffer.substr(0, end));
  // The four characters are the blank line's; what stays is the start of the body or of the next
  // request.
  buffer.erase(0, end + 4);
  ++heads_;
  const auto bad = [](const char* why) {
    return Answer{.status = 400,
                  .body = std::string(R"({"error":"bad_request","error_description":")") + why + "\"}",
                  .headers = "Connection: close\r\n"};
  };
  // Bodies are measured by Content-Length alone, so one framed otherwise has no end that the loop
  // could find.
  if (!request.header("Transfer-Encoding").empty()) {
    return Answer{.status = 501,
                  .body = R"({"error":"not_implemented","error_description":"chunked bodies"})",
                  .headers = "Connection: close\r\n"};
  }
  const auto lengths = request.header("Content-Length");
  if (lengths.empty()) return std::nullopt;
  std::optional<std::size_t> length;
  for (const std::string& text : lengths) {
    const auto value = length_value(text);
    // Repeated fields pass when they agree: 5 and 5 is a length of 5, while 5 and 6 would leave
    // the body's end in doubt.
    if (!value || (length && *length != *value)) return bad("Content-Length is not one plain number");
    length = value;
  }
  if (length.value() > options_.max_body) {
    return Answer{.status = 413,
                  .body = R"({"error":"content_too_large","error_description":"the body is larger than )" +
                          std::to_string(options_.max_body >> 20) + R"( MiB"})",
                  .headers = "Connection: close\r\n"};
  }
  request.content_length = *length;
  return std::nullopt;
}

// By default the body is read at once; false makes serve_connection end the connection without an
// answer.
bool Service::before_body(SSL*, int, const Request&, std::string&) { return true; }

void Service::serve_connection(int fd) {
  // A connection that stays silent for the idle time is closed, the TLS
  // handshake included.
  const timeval idle{static_cast<time_t>(options_.idle.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  // Set before the handshake, so that the first head's time includes it.
  end_after(fd, options_.head_time);
  const Ssl ssl = accept_tls(ctx_.get(), fd);
  if (!ssl) return;
  std::string buffer;
  for (bool first = true; !stopping_; first = false) {
    if (!before_head(ssl.get(), fd, first)) return;
    Request request;
    if (auto refused = read_head(ssl.get(), fd, buffer, request, first)) {
      if (refused->status != Answer::kPeerGone && send(ssl.get(), *refused)) close_gently(ssl.get(), fd);
      return;
    }
    // The body's time grows with its length.
    end_after(fd, options_.head_time * (1 + static_cast<long>(request.content_length >> 20)));
    if (auto expect = request.header("Expect");
        !expect.empty() && faceattr::ascii_lower(expect.front()) == "100-continue") {
      if (const auto after = refuses_expectations()) {
        // What came of the body is not read: the connection's next request
        // follows.
        std::this_thread::sleep_for(*after);
        if (!send(ssl.get(), Answer{.status = 417, .body = R"({"error":"expectation_failed"})"})) return;
        // Lifts the body's deadline, which would otherwise run on into the wait for the next head.
        end_after(fd, {});
        continue;
      }
      // The client may hold its body back until this line arrives, so it goes out before the body
      // is read.
      if (sends_continue() && !write_all(ssl.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (!before_body(ssl.get(), fd, request, buffer)) return;
    if (options_.record) {
      // Kept whole, for the tests to compare.
      while (buffer.size() < request.content_length) {
        if (!read_body(ssl.get(), buffer)) return;
      }
      request.body = buffer.substr(0, request.content_length);
      // Only the body is cut off; bytes of a following request stay for the next read_head.
      buffer.erase(0, request.content_length);
    } else {
      // Checked as it comes: a large body is never held whole.
      BodySketch body;
      for (std::size_t left = request.content_length;;) {
        // With 10 bytes left and 16 in the buffer, 10 are fed and 6 stay for the next head.
        const std::size_t take = std::min(left, buffer.size());
        body.feed(std::string_view(buffer).substr(0, take));
        buffer.erase(0, take);
        left -= take;
        // Tested before reading, so an empty body or one already in the buffer does not wait for
        // bytes that never come.
        if (left == 0) break;
        if (!read_body(ssl.get(), buffer)) return;
      }
      request = body.sketched(std::move(request));
    }
    end_after(fd, {});
    if (options_.record) {
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!answer(ssl.get(), request, buffer)) return;
    // A client that asked to close waits for the close, not for the idle
    // time.
    if (asks_to_close(request)) {
      close_gently(ssl.get(), fd);
      return;
    }
  }
}

std::optional<Answer> Service::refusal(const Request& request) const {
  return options_.check_requests ? check_request(request, options_.client_id, options_.client_secret) : std::nullopt;
}

bool Service::answer(SSL* ssl, const Request& request, std::string&) {
  // A refusal goes out at once; the detection delay applies only to requests that passed the
  // checks.
  if (auto refused = refusal(request)) return send(ssl, *refused);
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/oauth/2.0/token") return send(ssl, token_answer());
  if (path == "/rest/2.0/face/v3/detect") {
    std::this_thread::sleep_for(options_.detect_delay);
    return send(ssl, example_detect_answer());
  }
  return send(ssl, Answer{.status = 404, .body = R"({"error":"not_found"})"});
}

}  // namespace standin
