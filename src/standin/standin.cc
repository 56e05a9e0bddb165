#include "standin/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/releaser.h"

namespace standin {
namespace {

using faceattr::Releaser;
using Key = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Releaser<X509_free>>;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Releaser<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("stand-in: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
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

}  // namespace

std::vector<std::string> Request::header(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) values.push_back(value);
  }
  return values;
}

Identity::Identity(const std::string& names, bool rsa) {
  Key key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), std::int64_t{serial} + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string common_name = "faceattr stand-in " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const char* usage = rsa ? "critical,digitalSignature,keyEncipherment,keyCertSign" : "critical,digitalSignature,keyCertSign";
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, usage},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext && X509_add_ext(cert.get(), ext.get(), -1) == 1, "certificate extension");
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "certificate signature");

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  cert_pem = bio_text(cert_bio.get());
  key_pem = bio_text(key_bio.get());
}

Identity::~Identity() = default;

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_more(SSL* ssl, std::string& buffer) {
  char block[1 << 16];
  const int n = SSL_read(ssl, block, sizeof block);
  if (n <= 0) return false;
  buffer.append(block, static_cast<std::size_t>(n));
  return true;
}

Ssl accept_tls(SSL_CTX* ctx, int fd) {
  Ssl ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) <= 0) {
    ERR_clear_error();
    ssl.reset();
  }
  return ssl;
}

SslContext server_context(const Identity& identity) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()));
  check(ctx != nullptr, "TLS context");
  Bio cert_bio(BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1,
        "TLS identity");
  return ctx;
}

void limit_tls(SSL_CTX* ctx, int min, int max, const std::string& ciphers) {
  if (min != 0) check(SSL_CTX_set_min_proto_version(ctx, min) == 1, "lowest TLS version");
  if (max != 0) check(SSL_CTX_set_max_proto_version(ctx, max) == 1, "highest TLS version");
  if (!ciphers.empty()) check(SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1, "ciphers");
}

Reply Server::default_token_reply() {
  return Reply{.body = R"({"refresh_token":"25.r","expires_in":2592000,"access_token":"24.test-token"})"};
}

Reply Server::example_detect_reply() {
  return Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","log_id":3598421577,"timestamp":1766400000,)"
                       R"("cached":0,"result":{"face_num":1,"face_list":[{"face_token":"standin-face-0001",)"
                       R"("location":{"left":118.4,"top":96.2,"width":204,"height":198,"rotation":-3},)"
                       R"("face_probability":1,"face_type":{"type":"human","probability":0.99},)"
                       R"("gender":{"type":"female","probability":0.98},"age":28,"beauty":72.35,)"
                       R"("emotion":{"type":"happy","probability":0.91}}]}})"};
}

Reply Server::default_detect_reply() {
  return Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,)"
                       R"("face_list":[{"age":25,"gender":{"type":"female"},"beauty":71.5}]}})"};
}

CertFolder::CertFolder(const std::string& given) {
  if (!given.empty()) {
    path_ = given;
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "faceattr-standin-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  path_ = pattern;
  made_ = true;
}

CertFolder::~CertFolder() {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(path_) / "ca.pem", ignored);
  if (made_) std::filesystem::remove_all(path_, ignored);
}

Server::Server(const Options& options)
    : identity_(options.names, options.rsa), folder_(options.folder), check_requests_(options.check_requests) {
  std::signal(SIGPIPE, SIG_IGN);
  ca_file_ = (std::filesystem::path(folder_.path()) / "ca.pem").string();
  std::ofstream(ca_file_) << identity_.cert_pem;
  check(std::ifstream(ca_file_).good(), "cannot write the CA file");

  ctx_ = server_context(identity_);
  limit_tls(ctx_.get(), options.min_tls, options.max_tls, options.ciphers);


  replies_["/oauth/2.0/token"] = default_token_reply();
  replies_["/rest/2.0/face/v3/detect"] = default_detect_reply();
  if (check_requests_) {
    replies_["/oauth/2.0/token"] =
        Reply{.body = std::string(R"({"refresh_token":"25.standin","expires_in":2592000,"access_token":")") + kToken +
                      R"(","scope":"brain_all_scope","session_key":"standin"})"};
    replies_["/rest/2.0/face/v3/detect"] = example_detect_reply();
  }
  acceptor_ = std::make_unique<Acceptor>(bind_loopback(16, options.port), [this](int fd) {
    // Head and body pieces go out as they are written, as from a real server.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve_connection(fd);
  });
}

Server::~Server() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  acceptor_->stop();
}

Acceptor::Acceptor(LoopbackSocket listener, std::function<void(int fd)> serve)
    : listen_fd_(std::move(listener.fd)), port_(listener.port), serve_(std::move(serve)) {
  thread_ = std::thread([this] { accept_all(); });
}

void Acceptor::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

void Acceptor::accept_all() {
  while (!stopping_) {
    faceattr::UniqueFd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    if (stopping_) break;
    client_fds_.push_back(connection.get());
    workers_.emplace_back([this, fd = std::move(connection)]() mutable {
      serve_(fd.get());
      std::lock_guard done(mutex_);
      std::erase(client_fds_, fd.get());
    });
  }
}

void Server::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void Server::throttle_reads(std::chrono::milliseconds pause) {
  read_pause_ms_ = static_cast<int>(pause.count());
  // Connections accepted from now on take the listener's small buffer, and
  // with it a small window.
  const int small = 32 << 10;
  ::setsockopt(acceptor_->listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

void Server::hold_bodies() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void Server::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

void Server::forget_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

}  // namespace

void Server::serve_connection(int fd) {
  const Ssl ssl = accept_tls(ctx_.get(), fd);
  if (!ssl) return;
  std::string buffer;
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(ssl.get(), buffer)) return;
    }
    Request request = parse_head(buffer.substr(0, end));
    buffer.erase(0, end + 4);
    ++heads_;
    std::size_t length = 0;
    if (auto values = request.header("Content-Length"); !values.empty()) length = std::stoull(values.front());
    if (auto expect = request.header("Expect");
        !expect.empty() && lower(expect.front()) == "100-continue" && !never_continue_) {
      if (!write_all(ssl.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (length > 0) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      released_.wait(lock, [&] { return !holding_ || stopping_; });
      --waiting_;
    }
    if (length > 0 && cut_bodies_.fetch_sub(1) > 0) {
      while (buffer.size() < length / 2) {
        if (!read_more(ssl.get(), buffer)) return;
      }
      // Closed as a server closes an idle connection: a clean end of the
      // stream, and what still comes is read (and dropped) until the client
      // goes, so that no reset overtakes the end.
      SSL_shutdown(ssl.get());
      ::shutdown(fd, SHUT_WR);
      while (read_more(ssl.get(), buffer)) buffer.clear();
      return;
    }
    while (buffer.size() < length) {
      if (const int pause = read_pause_ms_.load(); pause > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
      if (!read_more(ssl.get(), buffer)) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    const std::string path = request.target.substr(0, request.target.find('?'));
    Reply reply{.status = 404, .body = R"({"error":"not_found"})"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    if (check_requests_) {
      if (auto refused = check_request(request)) reply = std::move(*refused);
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (!send_reply(ssl.get(), reply, buffer)) return;
  }
}

// Sends one reply; false when the connection is done with.
bool Server::send_reply(SSL* ssl, const Reply& reply, std::string& buffer) {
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
      write_all(ssl, reply.body);
      SSL_shutdown(ssl);
      return false;
    case Reply::Kind::kSilent:
      while (!stopping_ && read_more(ssl, buffer)) {
      }
      return false;
    case Reply::Kind::kCut:
      write_all(ssl, head + reply.body.substr(0, reply.body.size() / 2));
      return false;
    case Reply::Kind::kStream: {
      if (!write_all(ssl, head)) return false;
      const std::string block(1 << 16, 'x');
      for (std::size_t sent = 0; sent < reply.stream_bytes && !stopping_; sent += block.size()) {
        if (!write_all(ssl, std::string_view(block).substr(0, reply.stream_bytes - sent))) return false;
      }
      return true;
    }
    case Reply::Kind::kEndlessTrailers: {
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

LoopbackSocket bind_loopback(int backlog, int port) {
  LoopbackSocket bound{faceattr::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  check(bound.fd.valid(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int on = 1;
  if (port != 0) ::setsockopt(bound.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  check(::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
        "cannot listen on 127.0.0.1 at that port");
  if (backlog > 0) check(::listen(bound.fd.get(), backlog) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  bound.port = ntohs(address.sin_port);
  return bound;
}

namespace {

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

Reply refusal(int status, const std::string& body) { return Reply{.status = status, .body = body}; }

// The service's way of refusing a detection request: HTTP 200 and a code.
Reply detection_error(int code, const std::string& message) {
  return refusal(200, R"({"error_code":)" + std::to_string(code) + R"(,"error_msg":")" + message +
                          R"(","log_id":3598421578,"timestamp":1766400000,"cached":0,"result":null})");
}

}  // namespace

std::optional<Reply> check_request(const Request& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto query = query_of(request.target);
  const auto value = [&](const char* name) {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  if (path == "/oauth/2.0/token") {
    if (value("grant_type") != "client_credentials") {
      return refusal(400, R"({"error":"unsupported_grant_type","error_description":"grant type not supported"})");
    }
    if (value("client_id").empty() || value("client_secret").empty()) {
      return refusal(401, R"({"error":"invalid_client","error_description":"unknown client id"})");
    }
    return std::nullopt;
  }
  if (path != "/rest/2.0/face/v3/detect") return std::nullopt;
  if (value("access_token").empty()) return detection_error(100, "Invalid parameter: no access token");
  if (value("access_token") != Server::kToken) return detection_error(110, "Access token invalid or no longer valid");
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
  return std::nullopt;
}

// The port is free again once its socket is closed on return.
int closed_port() { return bind_loopback(0).port; }

}  // namespace standin
