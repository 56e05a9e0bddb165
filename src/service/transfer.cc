#include "service/transfer.h"

#include <chrono>
#include <cstdio>

#include "service/urls.h"

namespace faceattr {
namespace {

using Clock = std::chrono::steady_clock;

std::string size_text(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

std::string amount(double bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
  }
  return text;
}

// One self-updating line on standard error for an upload whose transfer takes
// longer than a second.
struct Progress {
  Clock::time_point start;
  Clock::time_point shown_at{};
  bool shown = false;

  static int update(void* self, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
    auto& progress = *static_cast<Progress*>(self);
    const auto now = Clock::now();
    // Shown once the transfer of an upload has taken a second; bytes count as
    // sent once the system has taken them.
    if (total <= 0 || now - progress.start < std::chrono::seconds(1)) return 0;
    if (progress.shown && now - progress.shown_at < std::chrono::milliseconds(200)) return 0;
    const double seconds = std::chrono::duration<double>(now - progress.start).count();
    std::fprintf(stderr, "\rfaceattr: sent %s of %s (%s/s)\033[K", amount(static_cast<double>(sent)).c_str(),
                 amount(static_cast<double>(total)).c_str(), amount(static_cast<double>(sent) / seconds).c_str());
    std::fflush(stderr);
    progress.shown = true;
    progress.shown_at = now;
    return 0;
  }

  void clear() const {
    if (shown) std::fputs("\r\033[K", stderr);
  }
};

// Header and trailer lines are not kept, only counted; past the limit the
// transfer ends at once.
size_t count_header(char*, size_t size, size_t count, void* target) {
  auto& reply = *static_cast<ReplyBuffer*>(target);
  const std::size_t length = size * count;
  if (length > ReplyBuffer::kHeaderLimit - reply.header_bytes) {
    reply.headers_too_large = true;
    return 0;
  }
  reply.header_bytes += length;
  return length;
}

}  // namespace

Expected<Session> Session::open(Settings settings) {
  CurlShare share(curl_share_init());
  if (!share) return fail(ExitStatus::kTransfer, "cannot set up libcurl's shared caches");
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, data);
  }
  Redactor redactor;
  redactor.add(settings.client_secret);
  redactor.add(url_escape(settings.client_secret));
  return Session(std::move(settings), std::move(share), std::move(redactor));
}

std::size_t append_reply(ReplyBuffer& reply, const char* data, std::size_t length) {
  if (length > reply.limit - reply.bytes.size()) {
    reply.too_large = true;
    return 0;
  }
  reply.bytes.append(data, length);
  return length;
}

Expected<CurlEasy> new_transfer(const Session& session) {
  CurlEasy transfer(curl_easy_init());
  if (!transfer) return Failure{ExitStatus::kTransfer, "curl_easy_init() failed."};
  CURL* t = transfer.get();
  const Settings& settings = session.settings();
  curl_easy_setopt(t, CURLOPT_SHARE, session.share());
  curl_easy_setopt(t, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(t, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(t, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(t, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(t, CURLOPT_CONNECTTIMEOUT, settings.timeout_seconds);
  // A transfer that moves no bytes for the timeout is abandoned; a slow one
  // that keeps moving goes through.
  curl_easy_setopt(t, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(t, CURLOPT_LOW_SPEED_TIME, settings.timeout_seconds);
  return transfer;
}

Expected<long> run_transfer(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request) {
  curl_easy_setopt(transfer, CURLOPT_HEADERFUNCTION, count_header);
  curl_easy_setopt(transfer, CURLOPT_HEADERDATA, &reply);
  const auto start = Clock::now();
  Progress progress{.start = start};
  if (request.show_progress) {
    curl_easy_setopt(transfer, CURLOPT_XFERINFOFUNCTION, &Progress::update);
    curl_easy_setopt(transfer, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(transfer, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(transfer);
  const std::chrono::duration<double> took = Clock::now() - start;
  progress.clear();
  long http_status = 0;
  curl_easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &http_status);

  if (session.settings().verbose) {
    std::fprintf(stderr, "faceattr: %.*s %s: HTTP %ld, %.3f s\n", static_cast<int>(request.method.size()),
                 request.method.data(), redact_url(request.url).c_str(), http_status, took.count());
  }
  if (reply.headers_too_large) {
    return fail(ExitStatus::kTransfer, "the " + std::string(request.reply_name) + "'s header lines are larger than " +
                                           size_text(ReplyBuffer::kHeaderLimit));
  }
  if (reply.too_large) {
    return fail(ExitStatus::kTransfer,
                "the " + std::string(request.reply_name) + " is larger than " + size_text(reply.limit));
  }
  if (code != CURLE_OK) {
    return Failure{ExitStatus::kTransfer, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code)};
  }
  return http_status;
}

}  // namespace faceattr
