#include "service/transfer.h"

#include <dirent.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include "common/messages.h"
#include "common/open_files.h"
#include "common/text.h"
#include "service/urls.h"

namespace faceattr {
namespace {

using Clock = std::chrono::steady_clock;

// "1.5 MiB", "300 KiB": a size for messages.
std::string amount(double bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
  }
  return text;
}

std::string size_text(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

// Looks at a transfer about once a second: ends it once no byte has moved
// for the timeout (libcurl's own low-speed check averages over a window, and
// so notices a stall seconds late), or once it has moved fewer than
// kSpeedFloorBytes a second for as long (a server that dribbles a byte at a
// time), and on a terminal shows an upload's progress on one self-updating
// line of standard error.
struct Watch {
  // libcurl looks in about once a second while nothing moves; a look that
  // comes a hair before the timeout counts, or the stall would be noticed a
  // whole second late.
  static constexpr auto kCallbackSlack = std::chrono::milliseconds(100);

  CURL* transfer;
  Clock::time_point start;
  Clock::duration stall_limit;
  bool show_progress;
  curl_off_t moved = 0;  // body bytes up and down when they last changed
  Clock::time_point moved_at = start;
  bool stalled = false;
  // What had moved when, a sample at most every `sample_every`, back to the
  // latest one at least a timeout old: the floor is held over the last
  // timeout's length, once the transfer has been under way for a second
  // more than that (a silence is the stall rule's).
  struct Sample {
    Clock::time_point at;
    curl_off_t moved;
  };
  std::deque<Sample> samples = {};
  Clock::time_point under_way_at = start;
  bool too_slow = false;
  // Told once the whole body has gone.
  const RequestInfo* request = nullptr;
  bool told_sent = false;

  Clock::duration sample_every() const {
    return std::max<Clock::duration>(std::chrono::milliseconds(100), stall_limit / 100);
  }

  // Whether the last timeout's length moved fewer bytes than the floor.
  bool below_floor(Clock::time_point now) {
    if (samples.empty() || now - samples.back().at >= sample_every()) samples.push_back({now, moved});
    while (samples.size() > 1 && samples[1].at <= now - stall_limit) samples.pop_front();
    if (now - under_way_at + kCallbackSlack < stall_limit + std::chrono::seconds(1)) return false;
    const double seconds = std::chrono::duration<double>(stall_limit).count();
    return static_cast<double>(moved - samples.front().moved) < kSpeedFloorBytes * seconds;
  }
  Clock::time_point shown_at{};
  bool shown = false;

  static int update(void* self, curl_off_t, curl_off_t received, curl_off_t total, curl_off_t sent) {
    auto& watch = *static_cast<Watch*>(self);
    const auto now = Clock::now();
    // Connecting, the TLS handshake included, is bounded by the connect
    // timeout; from then on (and at once on a connection used again) the
    // request is under way.
    curl_off_t under_way = 0;
    curl_easy_getinfo(watch.transfer, CURLINFO_PRETRANSFER_TIME_T, &under_way);
    if (under_way == 0 || received + sent != watch.moved) {
      watch.moved = received + sent;
      watch.moved_at = now;
    } else if (now - watch.moved_at + kCallbackSlack >= watch.stall_limit) {
      watch.stalled = true;
      return 1;
    }
    if (under_way == 0) {
      watch.under_way_at = now;
      watch.samples.clear();
    } else if (watch.below_floor(now)) {
      watch.too_slow = true;
      return 1;
    }
    if (watch.show_progress) watch.show(now, total, sent);
    // (Set for every transfer before libcurl looks in.)
    if (const RequestInfo& request = *watch.request;
        request.body_sent && !watch.told_sent && static_cast<std::uint64_t>(sent) >= request.body_size) {
      watch.told_sent = true;
      request.body_sent();
    }
    return 0;
  }

  // Shown once the transfer of an upload has taken a second; bytes count as
  // sent once the system has taken them.
  void show(Clock::time_point now, curl_off_t total, curl_off_t sent) {
    if (total <= 0 || now - start < std::chrono::seconds(1)) return;
    if (shown && now - shown_at < std::chrono::milliseconds(200)) return;
    const double seconds = std::chrono::duration<double>(now - start).count();
    progress_line("sent " + amount(static_cast<double>(sent)) + " of " + amount(static_cast<double>(total)) + " (" +
                  amount(static_cast<double>(sent) / seconds) + "/s)");
    shown = true;
    shown_at = now;
  }

  void clear() const {
    if (shown) clear_progress_line();
  }
};

std::string user_agent() {
  return std::string("faceattr/" FACEATTR_VERSION " libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// Header and trailer lines are not kept, only counted; past the limit the
// transfer ends at once.
size_t count_header(char* line, size_t size, size_t count, void* target) {
  auto& reply = *static_cast<ReplyBuffer*>(target);
  const std::size_t length = size * count;
  if (length > ReplyBuffer::kHeaderLimit - reply.header_bytes) {
    reply.headers_too_large = true;
    return 0;
  }
  reply.header_bytes += length;
  // A status line: "HTTP/1.1 417 Expectation Failed".
  const std::string_view text(line, length);
  if (reply.ends_at_417 && text.starts_with("HTTP/") && text.substr(text.find(' ') + 1).starts_with("417")) {
    reply.got_417 = true;
    return 0;
  }
  return length;
}

// libcurl's default certificate folder (its CAPATH, /etc/ssl/certs on
// Debian), where it has one that holds hash links. Trusted alone, it lets
// OpenSSL read only the issuer it needs, where the bundle beside it (its
// CAINFO, about 150 certificates) would be parsed whole on every run: the
// same trust at a fraction of the cost. Termux has a bundle only.
// With it comes the bundle, to fall back on.
SystemStore hashed_system_ca_folder() {
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAPATH, CURLINFO_CAINFO
  const CurlEasy probe(curl_easy_init());
  char* folder = nullptr;
  char* bundle = nullptr;
  if (!probe || curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) != CURLE_OK || folder == nullptr) return {};
  curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
  const std::unique_ptr<DIR, Releaser<closedir>> dir(::opendir(folder));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_hash_link(entry->d_name)) return {folder, bundle != nullptr ? bundle : ""};
  }
#endif
  return {};
}

// The certificates a transfer trusts, for the service and for a proxy
// reached over TLS alike: a file and a hashed folder, either of them none.
void trust(CURL* transfer, const std::string& file, const std::string& folder) {
  const char* bundle = file.empty() ? nullptr : file.c_str();
  const char* hashed = folder.empty() ? nullptr : folder.c_str();
  curl_easy_setopt(transfer, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(transfer, CURLOPT_CAPATH, hashed);
  curl_easy_setopt(transfer, CURLOPT_PROXY_CAINFO, bundle);
  curl_easy_setopt(transfer, CURLOPT_PROXY_CAPATH, hashed);
}

// Whether a failed transfer will fail the same way when tried again: the
// peer's certificate or the TLS handshake (an old TLS version, no common
// cipher), or a proxy that refused the tunnel (407: it wants a login). A
// handshake that the peer cut short, with no alert either way, was not
// refused: it is told apart before.
bool fails_again(CURL* transfer, CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return true;
    default: break;
  }
  long proxy_status = 0;
  curl_easy_getinfo(transfer, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  return proxy_status >= 400 && proxy_status <= 499;
}

// "1.5 MiB of 4.1 MiB": so much of a body of `whole` bytes, at most all.
std::string taken_of(std::uint64_t bytes, std::uint64_t whole) {
  return amount(static_cast<double>(std::min(bytes, whole))) + " of " + amount(static_cast<double>(whole));
}

std::string closed_without_answer(const std::string& taken) {
  return "the connection was closed with " + taken + ", without an answer";
}

// Why an upload ended before it was whole, where the connection was closed
// or reset without an answer: a front end that caps bodies does so, but so
// do a dropped link, a restarted load balancer and a NAT that forgot the
// connection, which a retry gets past. What the peer's system acknowledged
// is what reached it; what libcurl handed to the system may not have.
std::optional<std::string> upload_cut_short(CURL* transfer, CURLcode code, const RequestSends& sends,
                                            std::uint64_t total) {
  if ((code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR) || sends.sends() == 0) return std::nullopt;
  curl_off_t sent = 0;
  long http_status = 0;
  curl_easy_getinfo(transfer, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &http_status);
  if (total == 0 || static_cast<std::uint64_t>(sent) >= total || http_status >= 200) return std::nullopt;
  const auto acked = sends.acked_since_send();
  return closed_without_answer(acked ? taken_of(*acked, total) + " taken by the server's system"
                                     : taken_of(static_cast<std::uint64_t>(sent), total) + " handed to the network") +
         " (a server may not take a body this large); a retry may work";
}

// A TLS handshake that failed unfinished with no alert sent or received:
// the peer took the connection and closed it (an overloaded server, a
// middlebox), which a retry may get past. (A refusal comes with an alert:
// an old protocol, no common cipher, a certificate that fails.)
bool handshake_cut_short(CURLcode code, const ConnectionLog& log, long handshakes_before, long alerts_before) {
  const bool cut = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR;
  return cut && log.sees_handshakes() && log.handshakes() > handshakes_before && !log.last_handshake_finished() &&
         log.handshake_alerts() == alerts_before;
}

}  // namespace

bool is_hash_link(const char* name) {
  for (int i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* c = name + 9; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

std::vector<std::string> secret_key_forms(const std::string& secret) { return {secret, url_escape(secret)}; }

void hide_secret_key(const std::string& secret) {
  for (const std::string& form : secret_key_forms(secret)) hide_in_messages(form);
}

Expected<Session> Session::open(Settings settings) {
  CurlShare share(curl_share_init());
  if (!share) return fail(ExitStatus::kTransfer, "cannot set up libcurl's shared caches");
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, data);
  }
  Redactor redactor;
  for (const std::string& form : secret_key_forms(settings.client_secret)) redactor.add(form);
  hide_secret_key(settings.client_secret);
  SystemStore store =
      settings.ca_file.empty() && settings.ca_folder.empty() ? hashed_system_ca_folder() : SystemStore{};
  return Session(std::move(settings), std::make_unique<ConnectionLog>(), std::move(share), std::move(redactor),
                 std::move(store));
}

std::size_t ReplyBuffer::take(const char* data, std::size_t length) {
  if (length > limit - bytes.size()) {
    too_large = true;
    return 0;
  }
  bytes.append(data, length);
  return length;
}

Expected<CurlEasy> new_transfer(const Session& session) {
  CurlEasy transfer(curl_easy_init());
  if (!transfer) return Failure{ExitStatus::kTransfer, "cannot set up a transfer", "curl_easy_init() failed."};
  CURL* t = transfer.get();
  const Settings& settings = session.settings();
  curl_easy_setopt(t, CURLOPT_SHARE, session.share());
  session.connection_log().watch(t);
  curl_easy_setopt(t, CURLOPT_PROTOCOLS_STR, "https");
  // HTTP/1.1 only: libcurl 7.88 over HTTP/2 stops uploading and waits out
  // the timeout when a server answers before it has read the whole body
  // (as a front end refusing a bad token does), and the reply is lost.
  curl_easy_setopt(t, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(t, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(t, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(t, CURLOPT_SSL_VERIFYHOST, 2L);
  // The secret key travels in the token request: nothing older than TLS 1.2
  // carries it, to the service or to a proxy reached over TLS.
  curl_easy_setopt(t, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(t, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A proxy reached over TLS is checked against the same certificates. The
  // CA setting takes the system store's place: libcurl's default folder
  // would otherwise still be trusted beside it.
  if (!settings.ca_file.empty() || !settings.ca_folder.empty()) {
    trust(t, settings.ca_file, settings.ca_folder);
  } else if (const std::string& folder = session.system_ca_folder(); !folder.empty()) {
    // (A session whose folder failed uses libcurl's defaults from then on.)
    trust(t, {}, folder);
  }
  curl_easy_setopt(t, CURLOPT_CONNECTTIMEOUT, settings.timeout_seconds);
  return transfer;
}

namespace {

// A proxy is in use where libcurl would take one from the environment.
bool proxy_set() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Which setting to check after a failure it likely caused: the base URL's
// host and port for a connection refused or a host not found, the CA
// setting for a certificate no trusted authority signed, the proxy
// settings where a proxy stands between. Empty: none.
std::string setting_hint(CURL* transfer, CURLcode code, std::string_view url, const Redactor& secrets) {
  const CurlUrl parsed(curl_url());
  const bool read = parsed && curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (!read || curl_url_get(parsed.get(), which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::string("?");
    const CurlText owned(text);
    return printable(secrets.hide(owned.get()), 256);
  };
  const std::string proxies = "check the proxy settings (https_proxy, all_proxy, no_proxy)";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
#endif
      return proxies + ": the proxy could not be reached or refused";
    case CURLE_COULDNT_CONNECT:
      if (proxy_set()) return proxies + ", or base_url";
      return "check base_url: nothing takes connections at " + part(CURLUPART_HOST) + " port " + part(CURLUPART_PORT);
    case CURLE_COULDNT_RESOLVE_HOST: return "check base_url: the host " + part(CURLUPART_HOST) + " is not found";
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = X509_V_OK;
      curl_easy_getinfo(transfer, CURLINFO_SSL_VERIFYRESULT, &result);
      if (result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
          result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || result == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
          result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) {
        return "the server's certificate is signed by no authority trusted here; for a server with one of its own, "
               "name it in FACEATTR_CA_FILE or ca_file";
      }
      return {};
    }
    default: return {};
  }
}

}  // namespace

namespace {

// One transfer performed: how it ended and what its watch and the
// connection log saw.
struct Performed {
  CURLcode code = CURLE_OK;
  Watch watch;
  long handshakes_before = 0;
  long alerts_before = 0;
  std::chrono::duration<double> took{};
  // libcurl's own words on what failed, such as which certificate check.
  char detail[CURL_ERROR_SIZE] = "";
};

// Performs the transfer, watched for stalls and a slow pace. The system's
// folder alone may lack an issuer that its bundle holds (a stray or
// dangling link is enough to make it look complete): the handshake failed
// before any byte of the request went out, so the request is made again
// with libcurl's defaults, which trust the bundle.
void perform(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request, Performed& done) {
  const ConnectionLog& log = session.connection_log();
  const auto start = Clock::now();
  const auto attempt = [&] {
    done.watch = Watch{.transfer = transfer,
                       .start = start,
                       .stall_limit = std::chrono::seconds(session.settings().timeout_seconds),
                       .show_progress = request.show_progress,
                       .request = &request};
    done.handshakes_before = log.handshakes();
    done.alerts_before = log.handshake_alerts();
    done.detail[0] = '\0';
    done.code = curl_easy_perform(transfer);
  };
  curl_easy_setopt(transfer, CURLOPT_HEADERFUNCTION, count_header);
  curl_easy_setopt(transfer, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(transfer, CURLOPT_ERRORBUFFER, done.detail);
  curl_easy_setopt(transfer, CURLOPT_XFERINFOFUNCTION, &Watch::update);
  curl_easy_setopt(transfer, CURLOPT_XFERINFODATA, &done.watch);
  curl_easy_setopt(transfer, CURLOPT_NOPROGRESS, 0L);
  attempt();
  if (done.code == CURLE_PEER_FAILED_VERIFICATION && !session.system_ca_folder().empty()) {
    session.system_ca_folder_failed();
    const SystemStore& store = session.system_store();
    trust(transfer, store.bundle, store.folder);
    const bool ends_at_417 = reply.ends_at_417;
    reply = ReplyBuffer(reply.limit);
    reply.ends_at_417 = ends_at_417;
    attempt();
  }
  curl_easy_setopt(transfer, CURLOPT_ERRORBUFFER, nullptr);
  done.took = Clock::now() - start;
  done.watch.clear();
}

// The verbose setting's line for a request: its method and URL, secrets
// hidden, the HTTP status and the time taken.
void verbose_line(const RequestInfo& request, long http_status, std::chrono::duration<double> took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", took.count());
  message_line(std::string(request.method) + " " + redact_url(request.url) + ": HTTP " + std::to_string(http_status) +
               ", " + seconds);
}

// What a performed transfer comes to: the reply's HTTP status, or the
// failure with the status it calls for.
Expected<long> judged(CURL* transfer, const Session& session, const ReplyBuffer& reply, const RequestInfo& request,
                      const RequestSends& sends, const Performed& done, long http_status) {
  const long timeout = session.settings().timeout_seconds;
  if (reply.headers_too_large) {
    return fail(ExitStatus::kWillFailAgain, "the " + std::string(request.reply_name) +
                                                "'s header lines are larger than " +
                                                size_text(ReplyBuffer::kHeaderLimit));
  }
  if (reply.too_large) {
    return fail(ExitStatus::kWillFailAgain,
                "the " + std::string(request.reply_name) + " is larger than " + size_text(reply.limit));
  }
  // libcurl's line as it has always been, then one that names the request
  // (both fail alike when the service cannot be reached) and says why, and
  // where a setting is the likely cause, which.
  const auto failed = [&](CURLcode code, const std::string& why) {
    return Failure{fails_again(transfer, code) ? ExitStatus::kWillFailAgain : ExitStatus::kTransfer,
                   std::string(request.name) + ": " + why,
                   std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code),
                   setting_hint(transfer, code, request.url, session.redactor())};
  };
  if (done.watch.stalled)
    return failed(CURLE_OPERATION_TIMEDOUT, "no byte moved for " + std::to_string(timeout) + " s");
  if (done.watch.too_slow) {
    return failed(CURLE_OPERATION_TIMEDOUT, "fewer than " + std::to_string(kSpeedFloorBytes) +
                                                " bytes a second moved for " + std::to_string(timeout) + " s");
  }
  switch (sends.refusal()) {
    case RequestSends::Refusal::kNone: break;
    case RequestSends::Refusal::kTooMany:
      return fail(ExitStatus::kTransfer, std::string(request.name) + ": sent " +
                                             std::to_string(RequestSends::kMaxSends) +
                                             " times without an answer that ends it; not sent again");
    case RequestSends::Refusal::kTaken:
      return fail(ExitStatus::kTransfer, std::string(request.name) + ": " +
                                             closed_without_answer(taken_of(sends.taken(), request.body_size) +
                                                                   " taken by the server's system") +
                                             "; not sent again, a retry may work");
    case RequestSends::Refusal::kLate:
      return fail(ExitStatus::kTransfer,
                  std::string(request.name) + ": the server closed the connection " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sends.late()).count()) +
                      " s into the request, without an answer; not sent again, a retry may work");
  }
  const CURLcode code = done.code;
  if (code != CURLE_OK) {
    // A socket or a CA file that could not be opened for want of open
    // files, which libcurl words as a connection refused or a bad
    // certificate file, and of which it keeps no errno: the process is
    // near its limit still.
    if (files_running_out()) return files_ran_out_failure(EMFILE);
    if (auto cut = upload_cut_short(transfer, code, sends, request.body_size)) return failed(code, *cut);
    if (handshake_cut_short(code, session.connection_log(), done.handshakes_before, done.alerts_before)) {
      return Failure{ExitStatus::kTransfer,
                     std::string(request.name) +
                         ": the TLS handshake was cut short, with no word from the server; "
                         "a retry may work",
                     std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code)};
    }
    // The detail may quote a URL or what a server said.
    const std::string why = printable(session.redactor().hide(done.detail), CURL_ERROR_SIZE);
    return failed(code, why.empty() ? curl_easy_strerror(code) : why);
  }
  return http_status;
}

}  // namespace

Expected<long> run_transfer(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request,
                            RequestSends& sends) {
  sends.watch(transfer);
  Performed done{};
  perform(transfer, session, reply, request, done);
  long http_status = 0;
  curl_easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &http_status);
  if (session.settings().verbose) verbose_line(request, http_status, done.took);
  return judged(transfer, session, reply, request, sends, done, http_status);
}

}  // namespace faceattr
