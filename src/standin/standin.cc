#include "standin/standin.h"

#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "common/text.h"

namespace standin {
namespace {

// Whether a request's Connection header holds the close option: that
// request is the connection's last.
bool asks_to_close(const Request& request) {
  for (const std::string& value : request.header("Connection")) {
    for (std::string_view rest = value; !rest.empty();) {
      const std::string_view option = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), option.size() + 1));
      if (faceattr::ascii_lower(faceattr::trim(option)) == "close") return true;
    }
  }
  return false;
}

Request parse_head(const std::string& head) {
  Request request;
  request.head = head;
  std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string field = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(field.substr(0, colon), value);
  }
  return request;
}

// A Content-Length value: digits only, no sign, nothing else.
std::optional<std::size_t> length_value(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoull(text));
}

// The query's values by name, as sent (the checks need no decoding).
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> values;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return values;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const auto equals = pair.find('=');
    values.emplace(pair.substr(0, equals), equals == std::string_view::npos ? "" : pair.substr(equals + 1));
  }
  return values;
}

// A query value's text: %XX decoded.
std::string percent_decoded(const std::string& value) {
  std::string text;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] == '%' && at + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[at + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[at + 2]))) {
      text += static_cast<char>(std::stoi(value.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      text += value[at];
    }
  }
  return text;
}

Answer refused(int status, const std::string& body) { return Answer{.status = status, .body = body}; }

// The service's way of refusing a detection request: HTTP 200 and a code.
Answer detection_error(int code, const std::string& message) {
  return refused(200, R"({"error_code":)" + std::to_string(code) + R"(,"error_msg":")" + message +
                          R"(","log_id":3598421578,"timestamp":1766400000,"cached":0,"result":null})");
}

bool is_base64(std::string_view text) {
  Base64Check check;
  for (const char c : text) check.take(c);
  return check.ok();
}

}  // namespace

void BodySketch::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!in_string_) {
      keep(c);
      if (c == '"') {
        in_string_ = true;
        is_value_ = after_colon_;
        text_.clear();
        check_ = Base64Check();
        decoded_ = 0;
        marked_ = false;
      }
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') after_colon_ = c == ':';
      continue;
    }
    if (escape_ == 0 && c == '"') {
      in_string_ = false;
      // A member's value may be the image; a name is kept. A short value
      // that begins as the mark does is written as a long one that is no
      // Base64, so that the check never takes it for the mark of another.
      if (!is_value_ || (text_.size() <= keep_ && !marked_)) {
        for (const char kept : text_) keep(kept);
      } else {
        for (const char kept : "\\u0001" + std::to_string(long_strings_.size())) keep(kept);
        long_strings_.push_back(!marked_ && check_.ok());
      }
      keep(c);
      continue;
    }
    if (text_.size() <= (is_value_ ? keep_ : kMaxSketch)) text_ += c;
    decode(c);
  }
}

// One character of the string, decoded, to the check.
void BodySketch::take(char c) {
  if (decoded_++ == 0 && c == '\x01') marked_ = true;
  check_.take(c);
}

void BodySketch::refuse() {
  ++decoded_;
  check_.refuse();
}

// The string's characters, escapes decoded, to the check.
void BodySketch::decode(char c) {
  if (escape_ == 0) {
    if (c == '\\') {
      escape_ = 1;
    } else {
      take(c);
    }
    return;
  }
  if (escape_ == 1) {
    escape_ = 0;
    switch (c) {
      case 'n': take('\n'); break;
      case 'r': take('\r'); break;
      case '/': take('/'); break;
      case 'u':
        escape_ = 2;
        code_ = 0;
        break;
      default: refuse(); break;
    }
    return;
  }
  // \uXXXX: four hex digits, from the third state on.
  code_ = code_ * 16 +
          static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  if (++escape_ < 6) return;
  escape_ = 0;
  if (code_ < 0x80) {
    take(static_cast<char>(code_));
  } else {
    refuse();
  }
}

void BodySketch::keep(char c) {
  if (sketch_.size() < kMaxSketch) sketch_ += c;
}

Request BodySketch::sketched(Request request) const {
  request.body = sketch_;
  request.long_strings = long_strings_;
  return request;
}

std::vector<std::string> Request::header(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (faceattr::ascii_lower(key) == faceattr::ascii_lower(name)) values.push_back(value);
  }
  return values;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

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
    : options_(options), identity_(options.names, options.rsa), folder_(options.folder) {
  std::signal(SIGPIPE, SIG_IGN);
  ca_file_ = (std::filesystem::path(folder_.path()) / "ca.pem").string();
  std::ofstream(ca_file_) << identity_.cert_pem;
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
  stopping_ = true;
  if (acceptor_) acceptor_->stop();
}

std::vector<Request> Service::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Service::send(SSL* ssl, const Answer& answer) {
  return write_all(ssl, "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\n" + answer.headers + "\r\n" + answer.body);
}

void Service::close_gently(SSL* ssl, int fd) {
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  // A close with unread bytes would reset the connection, and the client
  // could lose the answer: what still comes is read for a while and dropped.
  std::string dropped;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until && read_more(ssl, dropped)) dropped.clear();
}

void Service::end_after(int fd, std::chrono::steady_clock::duration time) {
  const bool bounded = options_.head_time.count() > 0 && time.count() > 0;
  acceptor_->set_deadline(fd, bounded ? Acceptor::Clock::now() + time : Acceptor::Clock::time_point::max());
}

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
    if (buffer.size() > options_.max_head) return too_large();
    if (!read_more(ssl, buffer)) return Answer{.status = 0};  // gone: nothing to answer
  }
  if (end > options_.max_head) return too_large();
  request = parse_head(buffer.substr(0, end));
  buffer.erase(0, end + 4);
  ++heads_;
  const auto bad = [](const char* why) {
    return Answer{.status = 400,
                  .body = std::string(R"({"error":"bad_request","error_description":")") + why + "\"}",
                  .headers = "Connection: close\r\n"};
  };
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

bool Service::before_body(SSL*, int, const Request&, std::string&) { return true; }

void Service::serve_connection(int fd) {
  // A connection that stays silent for the idle time is closed, the TLS
  // handshake included.
  const timeval idle{static_cast<time_t>(options_.idle.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  end_after(fd, options_.head_time);
  const Ssl ssl = accept_tls(ctx_.get(), fd);
  if (!ssl) return;
  std::string buffer;
  for (bool first = true; !stopping_; first = false) {
    if (!before_head(ssl.get(), fd, first)) return;
    Request request;
    if (auto refused = read_head(ssl.get(), fd, buffer, request, first)) {
      if (refused->status != 0 && send(ssl.get(), *refused)) close_gently(ssl.get(), fd);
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
        end_after(fd, {});
        continue;
      }
      if (sends_continue() && !write_all(ssl.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (!before_body(ssl.get(), fd, request, buffer)) return;
    if (options_.record) {
      // Kept whole, for the tests to compare.
      while (buffer.size() < request.content_length) {
        if (!read_body(ssl.get(), buffer)) return;
      }
      request.body = buffer.substr(0, request.content_length);
      buffer.erase(0, request.content_length);
    } else {
      // Checked as it comes: a large body is never held whole.
      BodySketch body;
      for (std::size_t left = request.content_length;;) {
        const std::size_t take = std::min(left, buffer.size());
        body.feed(std::string_view(buffer).substr(0, take));
        buffer.erase(0, take);
        left -= take;
        if (left == 0) break;
        if (!read_body(ssl.get(), buffer)) return;
      }
      request = body.sketched(std::move(request));
    }
    end_after(fd, {});
    if (options_.record) {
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
  if (auto refused = refusal(request)) return send(ssl, *refused);
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/oauth/2.0/token") return send(ssl, token_answer());
  if (path == "/rest/2.0/face/v3/detect") {
    std::this_thread::sleep_for(options_.detect_delay);
    return send(ssl, example_detect_answer());
  }
  return send(ssl, Answer{.status = 404, .body = R"({"error":"not_found"})"});
}

std::optional<Answer> check_request(const Request& request, const std::string& client_id,
                                    const std::string& client_secret) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto query = query_of(request.target);
  const auto value = [&](const char* name) {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  if (path == "/oauth/2.0/token") {
    if (value("grant_type") != "client_credentials") {
      return refused(400, R"({"error":"unsupported_grant_type","error_description":"grant type not supported"})");
    }
    if (value("client_id").empty() || value("client_secret").empty() ||
        (!client_id.empty() && percent_decoded(value("client_id")) != client_id)) {
      return refused(401, R"({"error":"invalid_client","error_description":"unknown client id"})");
    }
    if (!client_secret.empty() && percent_decoded(value("client_secret")) != client_secret) {
      return refused(401, R"({"error":"invalid_client","error_description":"Client authentication failed"})");
    }
    return std::nullopt;
  }
  if (path != "/rest/2.0/face/v3/detect") return std::nullopt;
  if (value("access_token").empty()) return detection_error(100, "Invalid parameter: no access token");
  if (value("access_token") != Service::kToken) return detection_error(110, "Access token invalid or no longer valid");
  const auto types = request.header("Content-Type");
  if (request.method != "POST" || types.empty() || types.front().find("application/json") != 0) {
    return detection_error(100, "Invalid parameter: the body must be JSON");
  }
  const std::unique_ptr<cJSON, faceattr::Releaser<cJSON_Delete>> body(cJSON_Parse(request.body.c_str()));
  const cJSON* image = cJSON_GetObjectItemCaseSensitive(body.get(), "image");
  const cJSON* image_type = cJSON_GetObjectItemCaseSensitive(body.get(), "image_type");
  if (!cJSON_IsObject(body.get()) || !cJSON_IsString(image) || *image->valuestring == '\0') {
    return detection_error(222001, "param[image] is null");
  }
  if (!cJSON_IsString(image_type) || std::string(image_type->valuestring) != "BASE64") {
    return detection_error(222002, "param[image_type] format error");
  }
  // A long image of a body read as it came was checked as it passed.
  const std::string_view text = image->valuestring;
  const bool checked = text.starts_with('\x01');
  const std::size_t which = checked ? std::strtoul(image->valuestring + 1, nullptr, 10) : 0;
  const bool base64 = checked ? which < request.long_strings.size() && request.long_strings[which] : is_base64(text);
  if (!base64) return detection_error(222203, "image check fail");
  return std::nullopt;
}

}  // namespace standin
