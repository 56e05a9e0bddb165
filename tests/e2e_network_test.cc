// Real servers and company networks: nginx offering HTTP/2 and answering
// before it has read the body, a proxy reached over TLS, large uploads.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "support/e2e_fixture.h"
#include "support/nginx.h"
#include "support/proxy.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kNginxToken[] =
    R"(location = /oauth/2.0/token { return 200 '{"access_token":"24.nginx","expires_in":2592000}'; })";

class NginxRun : public FaceAttr {
 protected:
  void SetUp() override {
    FaceAttr::SetUp();
    if (standin::Nginx::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps --tests)";
    write_file(dir_ / "big.jpg", std::string(std::size_t{2} << 20, 'x'));
  }
  std::map<std::string, std::string> env_for(const standin::Nginx& nginx) const {
    auto env = service_env();
    env["FACEATTR_BASE_URL"] = nginx.base_url();
    env["FACEATTR_CA_FILE"] = nginx.ca_file();
    env["FACEATTR_TIMEOUT"] = "5";
    return env;
  }
};

// A front end that answers before reading the body (as one that refuses a
// bad token does): over HTTP/2 libcurl would stop uploading and wait out the
// timeout, and the reply would be lost.
TEST_F(NginxRun, AReplyBeforeTheBodyIsReadIsShownAtOnce) {
  struct Case {
    const char* name;
    std::string detect_location;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"200 at once",
       R"(location = /rest/2.0/face/v3/detect { client_max_body_size 100m; return 200 '{"error_code":0,"error_msg":"SUCCESS"}'; })",
       0, "data:{\n\t\"error_code\":\t0,\n\t\"error_msg\":\t\"SUCCESS\"\n}\n", ""},
      // nginx's own error page, named by its title.
      {"413 page", "location = /rest/2.0/face/v3/detect { client_max_body_size 1k; return 200 '{}'; }", 5, "",
       "faceattr: the detection reply (HTTP 413) is not JSON: 413 Request Entity Too Large\n"},
  };
  for (const Case& c : cases) {
    standin::Nginx nginx(std::string(kNginxToken) + "\n" + c.detect_location);
    const auto start = std::chrono::steady_clock::now();
    const runner::Result result = run({"big.jpg"}, env_for(nginx));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
    EXPECT_EQ(result.exit_status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    const std::string log = nginx.access_log(2);
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^HTTP/1\\.1 GET /oauth/2\\.0/token 200\nHTTP/1\\.1 POST /rest/2\\.0/face/v3/detect ")))
        << c.name << ": " << log;
  }
}

// OpenSSL's name for an issuer's link in a hashed folder.
std::string hash_link_name(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  return name;
}

class ProxyRun : public FaceAttr {
 protected:
  // The service's settings, through `proxy`, with a CA file that trusts
  // both the service and the proxy.
  std::map<std::string, std::string> env_through(const standin::TlsProxy& proxy) const {
    const fs::path trusted = dir_ / "trusted.pem";
    write_file(trusted, read_file(server_.ca_file()) + proxy.cert_pem());
    auto env = service_env();
    env["FACEATTR_CA_FILE"] = trusted.string();
    env["https_proxy"] = proxy.url();
    return env;
  }
};

// A company proxy reached over TLS, whose certificate the CA setting trusts.
TEST_F(ProxyRun, GoesThroughAProxyOverTlsTrustedByTheCaSetting) {
  standin::TlsProxy proxy;
  const runner::Result result = run({"cat.jpg"}, env_through(proxy));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});
  EXPECT_EQ(server_.requests().size(), 2u);
}

// The same proxy trusted through OpenSSL's SSL_CERT_DIR, a hashed folder
// that holds both issuers, with no CA setting: the folder is trusted for the
// proxy as for the service.
TEST_F(ProxyRun, GoesThroughAProxyOverTlsTrustedByAHashedFolder) {
  standin::TlsProxy proxy;
  const fs::path folder = dir_ / "issuers";
  fs::create_directory(folder);
  for (const std::string& pem : {read_file(server_.ca_file()), proxy.cert_pem()}) {
    write_file(folder / hash_link_name(pem), pem);
  }
  auto env = service_env();
  env.erase("FACEATTR_CA_FILE");
  env["SSL_CERT_DIR"] = folder.string();
  env["https_proxy"] = proxy.url();
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});
}

// Runs without a CA setting trust the system's store. Each run gets a copy
// of it, with the stand-in's issuer added to its bundle, its hashed folder,
// both or neither, mounted over /etc/ssl/certs in a mount namespace of the
// run's own.
class SystemStoreRun : public FaceAttr {
 protected:
  void SetUp() override {
    FaceAttr::SetUp();
    if (!mount_namespaces()) GTEST_SKIP() << "needs root, for a mount namespace of the run's own";
    if (!fs::exists(kStore / "ca-certificates.crt")) GTEST_SKIP() << "no system store at " << kStore;
  }

  // A copy of the store; `stray` leaves its folder no hash link but one
  // that dangles.
  fs::path store_with_issuer(const std::string& name, bool in_bundle, bool in_folder, bool stray = false) const {
    const fs::path store = dir_ / name;
    fs::copy(kStore, store, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (stray) {
      for (const auto& entry : fs::directory_iterator(store)) {
        if (entry.path().extension() == ".0") fs::remove(entry.path());
      }
      fs::create_symlink("nowhere.pem", store / "deadbeef.0");
    }
    const std::string pem = read_file(server_.ca_file());
    if (in_bundle) std::ofstream(store / "ca-certificates.crt", std::ios::app) << pem;
    if (in_folder) {
      write_file(store / "faceattr-standin.pem", pem);
      fs::create_symlink("faceattr-standin.pem", store / hash_link_name(pem));
    }
    return store;
  }

  runner::Options through(const fs::path& store, std::map<std::string, std::string> env) const {
    runner::Options options = options_for({"cat.jpg"}, std::move(env));
    options.wrapper = in_mount_namespace("mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", store.string());
    return options;
  }

  inline static const fs::path kStore = "/etc/ssl/certs";
};

// The whole system store is trusted, the folder first; OpenSSL's own
// variables stand in for the CA setting, which wins over them.
TEST_F(SystemStoreRun, TrustsTheSystemStoreAndCaSettingsReplaceIt) {
  standin::Server other;
  auto system = service_env();
  system.erase("FACEATTR_CA_FILE");
  auto other_ca = service_env();
  other_ca["FACEATTR_CA_FILE"] = other.ca_file();
  auto openssl_file = system;
  openssl_file["SSL_CERT_FILE"] = server_.ca_file();
  auto openssl_dir = system;
  openssl_dir["SSL_CERT_DIR"] = (dir_ / "issuer").string();
  fs::create_directory(dir_ / "issuer");
  fs::copy_file(server_.ca_file(), dir_ / "issuer" / hash_link_name(read_file(server_.ca_file())));
  auto ca_wins = other_ca;
  ca_wins["SSL_CERT_FILE"] = server_.ca_file();
  auto other_openssl_file = system;
  other_openssl_file["SSL_CERT_FILE"] = other.ca_file();
  auto other_openssl_dir = system;
  other_openssl_dir["SSL_CERT_DIR"] = (dir_ / "other-issuer").string();
  fs::create_directory(dir_ / "other-issuer");
  fs::copy_file(other.ca_file(), dir_ / "other-issuer" / hash_link_name(read_file(other.ca_file())));
  struct Case {
    const char* name;
    bool in_bundle;
    bool in_folder;
    std::map<std::string, std::string> env;
    bool trusted;
    bool stray = false;
  };
  const std::vector<Case> cases = {
      {"in the bundle and the hashed folder", true, true, system, true},
      {"in the hashed folder only", false, true, system, true},
      // The folder alone does not know it: the bundle is tried.
      {"in the bundle only", true, false, system, true},
      {"in the bundle, the folder's one link dangling", true, false, system, true, true},
      {"in neither", false, false, system, false},
      {"in neither, but the CA setting names it", false, false, service_env(), true},
      {"in both, but the CA setting names another", true, true, other_ca, false},
      {"in neither, but SSL_CERT_FILE names it", false, false, openssl_file, true},
      {"in neither, but SSL_CERT_DIR holds it", false, false, openssl_dir, true},
      {"in both, but SSL_CERT_FILE names another", true, true, other_openssl_file, false},
      {"in both, but SSL_CERT_DIR holds another", true, true, other_openssl_dir, false},
      {"SSL_CERT_FILE names it, but the CA setting another", false, false, ca_wins, false},
  };
  int store = 0;
  for (const Case& c : cases) {
    const std::size_t before = server_.requests().size();
    const fs::path copy = store_with_issuer("store" + std::to_string(++store), c.in_bundle, c.in_folder, c.stray);
    const runner::Result result = run(through(copy, c.env));
    if (c.trusted) {
      EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
      EXPECT_EQ(result.out, kExpectedOut) << c.name;
    } else {
      EXPECT_EQ(result.exit_status, 7) << c.name;
      EXPECT_TRUE(
          std::regex_match(result.err, std::regex(curl_failures({CURLE_PEER_FAILED_VERIFICATION}, ".+", ca_hint()))))
          << c.name << ": " << result.err;
      EXPECT_EQ(server_.requests().size(), before) << c.name;
    }
  }
  // A transfer that fails otherwise goes no second time, through the bundle.
  server_.reset_after_bodies();
  const std::size_t before = server_.requests().size();
  const runner::Result reset = run(through(store_with_issuer("store-reset", true, true, false), system));
  EXPECT_EQ(reset.exit_status, 4) << reset.err;
  EXPECT_EQ(server_.requests().size() - before, 1u);
}

TEST_F(ProxyRun, AProxyOfTlsOlderThan12IsRefusedBeforeAnythingIsSent) {
  standin::TlsProxy proxy(standin::TlsProxy::Kind::kRelaysOverOldTls);
  const runner::Result result = run({"cat.jpg"}, env_through(proxy));
  // libcurl 7.88 names it a TLS failure (it fails again: 7), 8.14 may name
  // it a failed connection (4).
  EXPECT_TRUE(result.exit_status == 7 || result.exit_status == 4) << result.exit_status;
  EXPECT_EQ(result.out, "");
  const std::string failed =
      curl_failures({CURLE_SSL_CONNECT_ERROR, CURLE_COULDNT_CONNECT, CURLE_PROXY}, ".+", maybe_proxy_hint());
  EXPECT_TRUE(std::regex_match(result.err, std::regex(failed))) << result.err;
  EXPECT_TRUE(proxy.tunnels().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProxyRun, AProxysRefusalSaysWhy) {
  standin::TlsProxy proxy(standin::TlsProxy::Kind::kRefuses);
  const runner::Result result = run({"cat.jpg"}, env_through(proxy));
  EXPECT_EQ(result.exit_status, 7);  // it wants a login: it fails again as it is
  EXPECT_EQ(result.out, "");
  // The proxy's status is what the detail must name.
  const std::string refused =
      curl_failures({CURLE_RECV_ERROR, CURLE_COULDNT_CONNECT, CURLE_PROXY}, ".*\\b407\\b.*", maybe_proxy_hint());
  EXPECT_TRUE(std::regex_match(result.err, std::regex(refused))) << result.err;
  EXPECT_TRUE(server_.requests().empty());

  // One that cannot reach the service answers 502: worth a retry.
  standin::TlsProxy relaying;
  auto env = env_through(relaying);
  env["FACEATTR_BASE_URL"] = "https://127.0.0.1:" + std::to_string(standin::closed_port());
  const runner::Result unreached = run({"cat.jpg"}, env);
  EXPECT_EQ(unreached.exit_status, 4) << unreached.err;
}

}  // namespace
}  // namespace e2e
