#include "service/transfer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/messages.h"
#include "service/transfer_failure.h"
#include "service/urls.h"
#include "service/watch.h"

namespace faceattr {
namespace {

using Clock = WatchClock;

// What libcurl's progress callback looks at, about once a second: the
// watch's rules, an upload's progress line on a terminal, and the body's
// going.
struct Watch {
  CURL* transfer;
  TransferWatch rules;
  ProgressLine progress;
  bool show_progress;
  // Told once the whole body has gone.
  const RequestInfo* request;
  // What the peer's system acknowledged of the request.
  const RequestSends* sends;
  bool told_sent = false;
  TransferWatch::Verdict verdict = TransferWatch::Verdict::kGoOn;
  // What the peer acknowledged of the request, counted in steps.
  std::uint64_t acked_before = 0;   // by the sends before this one
  std::uint64_t acked_now = 0;      // of this one, at the last look
  std::uint64_t acked_counted = 0;  // of all of them, as counted
  curl_off_t counted = -1;          // libcurl's bytes up and down at the last look

  // libcurl counts a byte as sent once the system has taken it; the
  // system's buffers may hold megabytes more than the peer has taken, which
  // drain after libcurl's last send at the link's pace. What the peer
  // acknowledges counts as moving too, so that a slow link's last megabytes
  // are no stall. It is asked for only while libcurl's count stands still
  // (an upload under way calls in thousands of times), and counted in steps
  // of kAckedStep: the acknowledgement of a request's last bytes may come
  // after libcurl's look, and would be a byte moving a second late.
  static constexpr std::uint64_t kAckedStep = std::uint64_t{16} << 10;
  curl_off_t moved(curl_off_t received, curl_off_t sent) {
    if (received + sent == counted) {
      if (const auto acked = sends->acked_since_send()) {
        if (*acked < acked_now) acked_before += acked_now;
        acked_now = *acked;
        if (acked_before + acked_now >= acked_counted + kAckedStep) acked_counted = acked_before + acked_now;
      }
    }
    counted = received + sent;
    return counted + static_cast<curl_off_t>(acked_counted);
  }

  static int update(void* self, curl_off_t, curl_off_t received, curl_off_t total, curl_off_t sent) {
    auto& watch = *static_cast<Watch*>(self);
    const auto now = Clock::now();
    curl_off_t under_way = 0;
    curl_easy_getinfo(watch.transfer, CURLINFO_PRETRANSFER_TIME_T, &under_way);
    watch.verdict = watch.rules.look(now, watch.moved(received, sent), under_way != 0);
    if (watch.verdict != TransferWatch::Verdict::kGoOn) return 1;
    if (watch.show_progress) watch.progress.show(now, total, sent);
    // (Set for every transfer before libcurl looks in.)
    if (const RequestInfo& request = *watch.request;
        request.body_sent && !watch.told_sent && static_cast<std::uint64_t>(sent) >= request.body_size) {
      watch.told_sent = true;
      request.body_sent();
    }
    return 0;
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

}  // namespace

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

// Performs the transfer, watched for stalls and a slow pace. The system's
// folder alone may lack an issuer that its bundle holds (a stray or
// dangling link is enough to make it look complete): the handshake failed
// before any byte of the request went out, so the request is made again
// with libcurl's defaults, which trust the bundle.
void perform(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request,
             const RequestSends& sends, Performed& done) {
  const ConnectionLog& log = session.connection_log();
  const auto start = Clock::now();
  // A watch of its own for each attempt.
  std::optional<Watch> watch;
  const auto attempt = [&] {
    watch.emplace(Watch{.transfer = transfer,
                        .rules = TransferWatch(start, std::chrono::seconds(session.settings().timeout_seconds)),
                        .progress = ProgressLine(start),
                        .show_progress = request.show_progress,
                        .request = &request,
                        .sends = &sends});
    curl_easy_setopt(transfer, CURLOPT_XFERINFODATA, &*watch);
    done.handshakes_before = log.handshakes();
    done.alerts_before = log.handshake_alerts();
    done.detail[0] = '\0';
    done.code = curl_easy_perform(transfer);
    done.ended_by = watch->verdict;
  };
  curl_easy_setopt(transfer, CURLOPT_HEADERFUNCTION, count_header);
  curl_easy_setopt(transfer, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(transfer, CURLOPT_ERRORBUFFER, done.detail);
  curl_easy_setopt(transfer, CURLOPT_XFERINFOFUNCTION, &Watch::update);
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
  watch->progress.clear();
}

// The verbose setting's line for a request: its method and URL, secrets
// hidden, the HTTP status and the time taken.
void verbose_line(const RequestInfo& request, long http_status, std::chrono::duration<double> took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", took.count());
  message_line(std::string(request.method) + " " + redact_url(request.url) + ": HTTP " + std::to_string(http_status) +
               ", " + seconds);
}

}  // namespace

Expected<long> run_transfer(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request,
                            RequestSends& sends) {
  sends.watch(transfer);
  Performed done{};
  perform(transfer, session, reply, request, sends, done);
  long http_status = 0;
  curl_easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &http_status);
  if (session.settings().verbose) verbose_line(request, http_status, done.took);
  return judged(transfer, session, reply, request, sends, done, http_status);
}

}  // namespace faceattr
