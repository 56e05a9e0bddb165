/*
 * Answers HTTP requests over TLS with scripted replies and staged faults, through overrides of the
 * Service hooks. before_head() may end a kept-alive connection, before_body() may hold, refuse,
 * cut or reset a request whose head has come, read_body() paces and counts what it reads, and
 * answer() picks the reply that send_reply() frames and writes. The script can change while
 * connections are served: script_mutex_ guards the reply maps and holding_, and released_ wakes
 * the threads that wait on a hold.
 */
#include "support/scripted_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>
#include <thread>

namespace standin {
namespace {

// The size goes out in hex, so 26 bytes of data follow a line "1a". The data must not be empty: a
// size of 0 ends a chunked body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Only these three fields carry over; the rest keep their defaults, which makes a plain kHttp
// reply with no delay.
Reply from(const Answer& answer) {
  return Reply{.status = answer.status, .body = answer.body, .headers = answer.headers};
}

}  // namespace

// These five fields are overwritten whatever the caller set; others, such as check_requests, pass
// through.
Options scripted(Options options) {
  options.record = true;
  options.max_body = std::numeric_limits<std::size_t>::max();
  options.idle = std::chrono::seconds(300);
  options.head_time = std::chrono::seconds(0);
  options.max_connections = 0;
  return options;
}

Server::Server(const Options& options) : Service(scripted(options)) {
  if (options.check_requests) {
    replies_["/oauth/2.0/token"] = from(token_answer());
    replies_["/rest/2.0/face/v3/detect"] = from(example_detect_answer());
  } else {
    replies_["/oauth/2.0/token"] = default_token_reply();
    replies_["/rest/2.0/face/v3/detect"] = default_detect_reply();
  }
  // Comes last, so that the replies are in place before a request can ask for them.
  start();
}

Server::~Server() {
  {
    // Set under the mutex, so that a waiting thread cannot test the flag, miss the notify and then
    // sleep on.
    std::lock_guard lock(script_mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  // Must run while the members that the overrides use still exist; they are gone by the time the
  // base destructor runs.
  stop();
}

Reply Server::default_token_reply() {
  return Reply{.body = R"({"refresh_token":"25.r","expires_in":2592000,"access_token":"24.test-token"})"};
}

Reply Server::default_detect_reply() {
  return Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,)"
                       R"("face_list":[{"age":25,"gender":{"type":"female"},"beauty":71.5}]}})"};
}

Reply Server::example_detect_reply() { return from(example_detect_answer()); }

// Replaces the path's standing reply only: a non-empty reply_in_turn() script for the same path
// still wins in answer().
void Server::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(script_mutex_);
  replies_[path] = std::move(reply);
}

// A second call with the same needle replaces its list and starts again at the first reply; an
// empty list is passed over.
void Server::reply_to_bodies(const std::string& needle, std::vector<Reply> replies) {
  std::lock_guard lock(script_mutex_);
  body_replies_[needle] = {std::move(replies), 0};
}

void Server::reply_in_turn(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(script_mutex_);
  path_replies_[path] = {std::move(replies), 0};
}

void Server::throttle_reads(std::chrono::milliseconds pause) {
  read_pause_ms_ = static_cast<int>(pause.count());
  // Connections accepted from now on take the listener's small buffer, and
  // with it a small window.
  const int small = 32 << 10;
  ::setsockopt(listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

void Server::hold_bodies() {
  std::lock_guard lock(script_mutex_);
  holding_ = true;
}

void Server::release() {
  {
    std::lock_guard lock(script_mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

void Server::close_kept_alive(int count) {
  const int small = 2048;
  ::setsockopt(listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  close_kept_alive_ = count;
}

bool Server::before_head(SSL* ssl, int fd, bool first) {
  // Bytes already pending inside the SSL object would not show in the poll below, and mean that
  // part of the next request has been read, so such a connection is served as usual.
  if (first || close_kept_alive_.load() <= 0 || SSL_pending(ssl) > 0) return true;
  pollfd arriving{.fd = fd, .events = POLLIN, .revents = 0};
  // The count is taken only once bytes arrive. fetch_sub returns the old value, so when two
  // connections race for a last count of 1, one sees 1 and closes, the other sees 0 and is served.
  if (::poll(&arriving, 1, 10'000) != 1 || close_kept_alive_.fetch_sub(1) <= 0) return true;
  {
    // Held, where bodies are, until release().
    std::unique_lock lock(script_mutex_);
    ++waiting_;
    released_.wait(lock, [&] { return !holding_ || stopping_; });
    --waiting_;
  }
  // Closed as an idle connection is, and nothing of the request read: the
  // client meets the end before any answer.
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  // Waits for the client to leave first, since closing with its request unread could send a reset
  // that overtakes the end. POLLIN is not asked for: the unread bytes would end the wait at once.
  pollfd gone{.fd = fd, .events = POLLRDHUP, .revents = 0};
  ::poll(&gone, 1, 5'000);
  return false;
}

bool Server::before_body(SSL* ssl, int fd, const Request& request, std::string& buffer) {
  // Requests without a body skip the hold, and so never show in waiting().
  if (request.content_length == 0) return true;
  body_bytes_ += buffer.size();  // what came with the head
  {
    std::unique_lock lock(script_mutex_);
    ++waiting_;
    released_.wait(lock, [&] { return !holding_ || stopping_; });
    --waiting_;
  }
  // A close with the body unread resets the connection. Dissolving the
  // association resets it at once while the descriptor is still ours, so
  // the reset is out before resets() counts it; where the system cannot,
  // the close that follows resets it.
  const auto reset_now = [&] {
    // Lingering for zero seconds makes a close send a reset instead of an orderly end.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(fd, &none, sizeof none);
    ++resets_;
    return false;
  };
  if (answer_heads_) {
    char next;
    // Body bytes can sit in three places: the buffer, the SSL object or the socket. The peek
    // neither blocks nor takes anything from the stream.
    if (buffer.empty() && SSL_pending(ssl) == 0 && ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      ++answered_before_bodies_;
    }
    answer(ssl, request, buffer);
    if (answer_heads_then_reset_) {
      // A moment for the client to read the answer, which a reset that
      // overtook it would discard.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return reset_now();
    }
    close_gently(ssl, fd);
    return false;
  }
  if (reset_after_continue_) return reset_now();
  // A limit of 0 turns this off, and a body of exactly the limit passes: with 1000, 1001 bytes are
  // refused. refuse_bodies_over() stores the limit last, so a new limit seen here comes with its
  // answer mode.
  if (const std::size_t limit = refuse_over_.load(); limit > 0 && request.content_length > limit) {
    if (!refuse_answer_) return reset_now();
    const std::string page = "<html><head><title>413 Request Entity Too Large</title></head></html>";
    write_all(ssl, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    // Starts with what came along with the head. The buffer is emptied after each read to keep
    // memory flat, and the total is published only when the draining ends.
    std::size_t dropped = buffer.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (buffer.clear(); std::chrono::steady_clock::now() < until && read_more(ssl, buffer); buffer.clear()) {
      dropped += buffer.size();
    }
    dropped_body_bytes_ += dropped;
    return false;
  }
  if (reset_after_bodies_) {
    while (buffer.size() < request.content_length) {
      if (!read_more(ssl, buffer)) return false;
    }
    // Here the reset goes out when the descriptor is closed after the return, and resets() does
    // not count it.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return false;
  }
  // The old value decides: after cut_bodies(2) the next two requests see 2 and 1 and are cut, the
  // third sees 0 and goes on.
  if (cut_bodies_.fetch_sub(1) <= 0) return true;
  while (buffer.size() < request.content_length / 2) {
    if (!read_more(ssl, buffer)) return false;
  }
  // Closed as a server closes an idle connection, so that no reset
  // overtakes the end.
  close_gently(ssl, fd);
  return false;
}

// Only reads made here add to body_bytes(), besides what came with the head; the loops in
// before_body() call read_more() directly.
bool Server::read_body(SSL* ssl, std::string& buffer) {
  if (const int pause = read_pause_ms_.load(); pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  const std::size_t before = buffer.size();
  const bool read = read_more(ssl, buffer);
  body_bytes_ += buffer.size() - before;  // (a read only appends)
  return read;
}

bool Server::answer(SSL* ssl, const Request& request, std::string& buffer) {
  // The query is dropped for the lookup; without a '?', find gives npos and the whole target is
  // kept.
  const std::string path = request.target.substr(0, request.target.find('?'));
  Reply reply{.status = 404, .body = R"({"error":"not_found"})"};
  {
    // The lock covers only the choice. The reply is copied out, so its delay and sending do not
    // block other connections.
    std::lock_guard lock(script_mutex_);
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    if (auto it = path_replies_.find(path); it != path_replies_.end() && !it->second.first.empty()) {
      auto& [replies, used] = it->second;
      // With two replies, the uses 0, 1 and 2 pick the indexes 0, 1 and 1.
      reply = replies[std::min(used, replies.size() - 1)];
      ++used;
    }
    // A match here overrides the path's reply, whose turn has been used up all the same. Needles
    // are tried in sorted order and the first match wins.
    for (auto& [needle, script] : body_replies_) {
      auto& [replies, used] = script;
      if (replies.empty() || request.body.find(needle) == std::string::npos) continue;
      reply = replies[std::min(used, replies.size() - 1)];
      ++used;
      break;
    }
  }
  // A refusal beats any scripted reply.
  if (auto refused = refusal(request)) reply = from(*refused);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  return send_reply(ssl, reply, buffer);
}

// Sends one reply; false when the connection is done with.
bool Server::send_reply(SSL* ssl, const Reply& reply, std::string& buffer) {
  // Trailers exist only in chunked framing, so this kind forces it.
  const bool chunked = reply.chunked || reply.kind == Reply::Kind::kEndlessTrailers;
  const std::size_t body_length = reply.kind == Reply::Kind::kStream ? reply.stream_bytes : reply.body.size();
  const std::string framing =
      chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body_length) + "\r\n";
  const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                           "\r\nContent-Type: application/json\r\n" + framing + reply.headers + "\r\n";
  // One piece of the body, framed as the reply is.
  const auto piece = [&](std::string_view data) { return chunked ? chunk(data) : std::string(data); };
  switch (reply.kind) {
    case Reply::Kind::kRaw:
      // The head built above is not sent: the body must bring its own status line and headers, if
      // any.
      write_all(ssl, reply.body);
      SSL_shutdown(ssl);
      return false;
    case Reply::Kind::kSilent:
      while (!stopping_ && read_more(ssl, buffer)) {
      }
      return false;
    case Reply::Kind::kCut: write_all(ssl, head + reply.body.substr(0, reply.body.size() / 2)); return false;
    case Reply::Kind::kStream: {
      if (!write_all(ssl, head)) return false;
      const std::string block(1 << 16, 'x');
      // The last block is cut to fit: 100000 bytes go out as 65536 and 34464.
      for (std::size_t sent = 0; sent < reply.stream_bytes && !stopping_; sent += block.size()) {
        if (!write_all(ssl, std::string_view(block).substr(0, reply.stream_bytes - sent))) return false;
      }
      return true;
    }
    case Reply::Kind::kEndlessTrailers: {
      // The blank line that would end the trailers is left out, so the client keeps reading them.
      if (!write_all(ssl, head + chunk(reply.body) + "0\r\n")) return false;
      const std::string line = "X-Trailer: " + std::string(1000, 't') + "\r\n";
      std::string lines;
      for (int i = 0; i < 64; ++i) lines += line;
      while (!stopping_ && write_all(ssl, lines)) {
      }
      return false;
    }
    case Reply::Kind::kHttp: {
      if (!write_all(ssl, head)) return false;
      std::string_view rest = reply.body;
      for (std::size_t size : reply.pieces) {
        if (!write_all(ssl, piece(rest.substr(0, size)))) return false;
        // Ten bytes with pieces of 3 and 4 leave 3 for the last write. The min matters because
        // remove_prefix must not pass the end.
        rest.remove_prefix(std::min(size, rest.size()));
        std::this_thread::sleep_for(reply.pause);
      }
      if (!rest.empty() && !write_all(ssl, piece(rest))) return false;
      if (chunked && !write_all(ssl, "0\r\n" + reply.trailers + "\r\n")) return false;
      return true;
    }
  }
  return false;
}

}  // namespace standin
