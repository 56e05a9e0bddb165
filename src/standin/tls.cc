/*
 * Builds the server side of a local HTTPS connection in stages that hand over to each other.
 * Identity makes keys and certificates and keeps them as PEM text, which server_context() parses
 * back into a TLS context. bind_loopback() gives a bound socket, and Acceptor takes it over, with
 * one thread accepting, one ending overdue connections and one more for each connection served.
 * These threads share the map of open connections under one mutex, and its size is also the count
 * that holds back further accepts. A setup step that fails throws through check(), while reads,
 * writes and handshakes report a lost peer by their return value.
 */
#include "standin/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace standin {
namespace {

using faceattr::Releaser;
using Key = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Releaser<X509_free>>;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Releaser<X509_EXTENSION_free>>;

// Copies by length, as the memory BIO's data has no terminating zero and goes when the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("stand-in: ") + what);
}

namespace {

Key new_key(bool rsa) {
  Key key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

// A certificate for `key` with `extensions`, signed by `issuer` and its key,
// or by itself where there is no issuer.
Cert certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Widened before the addition, so that the largest draw, 4294967295, gives 4294967296 instead of
  // wrapping to 0; a serial is thus at least 1.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), std::int64_t{serial} + 1);
  // Valid whatever the clock says, the stand-in's or faceattr's: a build
  // whose clock is set a year ahead (as reproducibility checks do) runs the
  // tests with the stand-in on the shifted clock and faceattr on the real
  // one.
  check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z") == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20991231235959Z") == 1,
        "certificate dates");
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The serial keeps the names of an authority and its leaf apart: with equal names the leaf's
  // issuer would be its own subject, and it would look self-issued.
  const std::string common_name = "faceattr stand-in " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer, so its subject and public key must be set by now:
  // the issuer name is copied from that subject, and the "hash" key identifier is computed from
  // that key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // Order matters to an extension that refers to another certificate: "keyid" copies the subject
  // key identifier of the signer, which must already have one.
  for (auto [nid, value] : extensions) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext && X509_add_ext(cert.get(), ext.get(), -1) == 1, "certificate extension");
  }
  // Signing comes last, since the signature covers every field and extension set above. It returns
  // the signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

}  // namespace

Identity::Identity(const std::string& names, bool rsa, Signer signer) {
  Key key = new_key(rsa);
  // With RSA key exchange the client encrypts a secret to the server's key, which needs
  // keyEncipherment; an EC key just signs.
  const char* leaf_usage = rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature";
  if (signer == Signer::kSelf) {
    // Its own authority, so that a CA file of it alone is trusted.
    const std::string usage = std::string(leaf_usage) + ",keyCertSign";
    Cert cert = certificate(key.get(), nullptr, nullptr,
                            {{NID_subject_alt_name, names.c_str()},
                             {NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, usage.c_str()},
                             {NID_subject_key_identifier, "hash"}});
    cert_pem = pem_of(cert.get());
    authority_pem = cert_pem;
  } else {
    // P-256 even for an RSA leaf. This key is dropped at the end of the block, so the authority
    // can sign nothing further; just its certificate is kept.
    Key authority_key = new_key(false);
    Cert authority = certificate(authority_key.get(), nullptr, nullptr,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    Cert cert = certificate(key.get(), authority.get(), authority_key.get(),
                            {{NID_subject_alt_name, names.c_str()},
                             {NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, leaf_usage},
                             {NID_authority_key_identifier, "keyid"}});
    cert_pem = pem_of(cert.get());
    authority_pem = pem_of(authority.get());
    // For kAuthority chain_pem stays empty, and server_context() then sends the leaf alone.
    if (signer == Signer::kAuthoritySent) chain_pem = authority_pem;
  }
  Bio key_bio(BIO_new(BIO_s_mem()));
  // Written without a cipher, so server_context() can read it back with no passphrase.
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  key_pem = bio_text(key_bio.get());
}

Identity::~Identity() = default;

// SSL_write takes its length as an int, so long input goes in pieces of at most 1 MiB: 2.5 MiB
// takes at least three calls. Empty input succeeds without a call.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes one SSL_read, so a caller that needs a whole head or body calls again until it has it.
// What `buffer` held stays in front, and on failure it is unchanged; any limit on its size is the
// caller's to keep.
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
    // OpenSSL's error queue belongs to the thread; entries left by a failed handshake could be
    // taken for the failure of a later call. The descriptor stays open, as SSL_set_fd does not
    // take ownership of it.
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
  // The certificate goes first, so that loading the key also checks that the two match. The
  // context holds its own references, so both may be freed on return.
  check(SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1,
        "TLS identity");
  if (!identity.chain_pem.empty()) {
    Bio chain_bio(BIO_new_mem_buf(identity.chain_pem.data(), static_cast<int>(identity.chain_pem.size())));
    Cert extra(PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr));
    // On success the context takes over this pointer without adding a reference, so `extra` must
    // let go of it afterwards, and not before: if the check throws, `extra` still frees it.
    check(extra && SSL_CTX_add_extra_chain_cert(ctx.get(), extra.get()) == 1, "certificate chain");
    (void)extra.release();  // the context's now
  }
  return ctx;
}

void limit_tls(SSL_CTX* ctx, int min, int max, const std::string& ciphers) {
  if (min != 0) check(SSL_CTX_set_min_proto_version(ctx, min) == 1, "lowest TLS version");
  if (max != 0) check(SSL_CTX_set_max_proto_version(ctx, max) == 1, "highest TLS version");
  // This list governs TLS 1.2 and below; the suites of TLS 1.3 are set apart from it and stay at
  // their defaults.
  if (!ciphers.empty()) check(SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1, "ciphers");
}

CertFolder::CertFolder(const std::string& given) {
  // A new folder of its own, even inside a given one: nothing there is
  // overwritten, written through or removed.
  const std::filesystem::path parent =
      given.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(given);
  std::string pattern = (parent / "faceattr-standin-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `path_` is taken from `pattern` after
  // the call. It makes the last component alone: a given folder must exist already.
  check(::mkdtemp(pattern.data()) != nullptr, "cannot make a folder for the certificate");
  path_ = pattern;
}

CertFolder::~CertFolder() {
  // Errors go into a code that is dropped, as a destructor must not throw over a folder that is
  // already gone.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Acceptor::Acceptor(LoopbackSocket listener, std::function<void(int fd)> serve, int max_active)
    : listen_fd_(std::move(listener.fd)), port_(listener.port), serve_(std::move(serve)), max_active_(max_active) {}

void Acceptor::start() {
  thread_ = std::thread([this] { accept_all(); });
  watchdog_ = std::thread([this] { watch_deadlines(); });
}

void Acceptor::stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit stop(),
  // returns at once.
  if (stopping_.exchange(true)) return;
  {
    // (Taken, so that a wait for a slot cannot miss the stop.)
    std::lock_guard lock(mutex_);
  }
  slot_freed_.notify_all();
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  // The accepting thread is joined first, so that no worker can be added after the list is taken
  // below.
  if (thread_.joinable()) thread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // Shut down, not closed: the worker owns the descriptor and closes it once its blocked read or
    // write has failed.
    for (const auto& [fd, deadline] : deadlines_) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock but joined after it is released, since a worker needs mutex_ to
    // finish and would otherwise wait for this thread forever.
    workers.swap(workers_);
  }
  if (watchdog_.joinable()) watchdog_.join();
  for (Worker& worker : workers) worker.thread.join();
}

void Acceptor::set_deadline(int fd, Clock::time_point when) {
  std::lock_guard lock(mutex_);
  // Changes an existing entry and never adds one: an entry for a connection already ended would
  // hold a slot that nothing frees.
  if (auto it = deadlines_.find(fd); it != deadlines_.end()) it->second = when;
}

// A connection past its deadline is shut down, which ends the reads and
// writes its thread is blocked in: a slow sender is ended on time however
// it spaces its bytes.
// (A plain sleep, not a timed wait: a timed wait takes an absolute time,
// which a build's shifted clock, as faketime gives it, puts out of reach.)
void Acceptor::watch_deadlines() {
  while (!stopping_) {
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (auto& [fd, deadline] : deadlines_) {
        if (deadline > now) continue;
        ::shutdown(fd, SHUT_RDWR);
        // Reset so that later passes leave this connection alone while its thread winds up. With a
        // pass about every 100 ms, a deadline 250 ms away is met at roughly 300 ms.
        deadline = Clock::time_point::max();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Acceptor::join_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    // A worker sets `done` while holding mutex_, and the caller holds it now, so that worker has
    // already let go of the lock and the join cannot deadlock.
    it->thread.join();
    it = workers_.erase(it);
  }
}

void Acceptor::accept_all() {
  while (!stopping_) {
    if (max_active_ > 0) {
      // (An untimed wait: a shifted clock, as faketime gives it, cannot
      // put it out of reach.)
      std::unique_lock lock(mutex_);
      // With max_active_ 2 and two entries in the map, this waits until a worker erases its own.
      // The slot cannot be lost once the lock is released, as this thread alone adds entries.
      slot_freed_.wait(lock, [&] { return stopping_ || static_cast<int>(deadlines_.size()) < max_active_; });
    }
    faceattr::UniqueFd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    // Counts the connections accepted since the start, not those open now.
    ++connections_;
    std::lock_guard lock(mutex_);
    if (stopping_) break;
    join_finished();
    // Entered with no deadline, under the lock that is held until the worker is listed, so a
    // set_deadline() from `serve_` finds its entry however soon it comes.
    deadlines_.emplace(connection.get(), Clock::time_point::max());
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, done, fd = std::move(connection)]() mutable {
      serve_(fd.get());
      std::lock_guard finished(mutex_);
      // Erased and closed under one lock: the system may reuse the number as soon as it is closed,
      // and a stale entry would let the watchdog or stop() shut down a stranger's connection.
      deadlines_.erase(fd.get());
      fd.reset();
      done->store(true);
      slot_freed_.notify_all();
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  }
}

LoopbackSocket bind_loopback(int backlog, int port) {
  LoopbackSocket bound{faceattr::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  check(bound.fd.valid(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int on = 1;
  // Lets a restarted server take a fixed port again while old connections on it linger in
  // TIME_WAIT; a port the system picks does not need it.
  if (port != 0) ::setsockopt(bound.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  check(::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
        "cannot listen on 127.0.0.1 at that port");
  if (backlog > 0) check(::listen(bound.fd.get(), backlog) == 0, "listen");
  socklen_t length = sizeof address;
  // Reads the address back, since with port 0 the system chose the port during bind and `address`
  // still holds 0.
  check(::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  bound.port = ntohs(address.sin_port);
  return bound;
}

// The port is free again once its socket is closed on return.
int closed_port() { return bind_loopback(0).port; }

}  // namespace standin
