#include "service/transfer_failure.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/handles.h"
#include "common/open_files.h"
#include "common/text.h"

namespace faceattr {
namespace {

std::string size_text(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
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

// A proxy is in use where libcurl would take one from the environment.
bool proxy_set() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

// A reply, or its header lines, over their cap.
std::optional<Failure> over_cap(const ReplyBuffer& reply, const RequestInfo& request) {
  if (reply.headers_too_large) {
    return fail(ExitStatus::kWillFailAgain, "the " + std::string(request.reply_name) +
                                                "'s header lines are larger than " +
                                                size_text(ReplyBuffer::kHeaderLimit));
  }
  if (reply.too_large) {
    return fail(ExitStatus::kWillFailAgain,
                "the " + std::string(request.reply_name) + " is larger than " + size_text(reply.limit));
  }
  return std::nullopt;
}

// libcurl's line as it has always been, then one that names the request
// (both fail alike when the service cannot be reached) and says why, and
// where a setting is the likely cause, which.
Failure failure_of(CURL* transfer, CURLcode code, const std::string& why, const Session& session,
                   const RequestInfo& request) {
  return Failure{fails_again(transfer, code) ? ExitStatus::kWillFailAgain : ExitStatus::kTransfer,
                 std::string(request.name) + ": " + why,
                 std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code),
                 setting_hint(transfer, code, request.url, session.redactor())};
}

// A transfer that the watch ended.
std::optional<Failure> ended_by_watch(CURL* transfer, const Session& session, const RequestInfo& request,
                                      const Performed& done) {
  const std::string timeout = std::to_string(session.settings().timeout_seconds);
  switch (done.ended_by) {
    case TransferWatch::Verdict::kGoOn: return std::nullopt;
    case TransferWatch::Verdict::kStalled:
      return failure_of(transfer, CURLE_OPERATION_TIMEDOUT, "no byte moved for " + timeout + " s", session, request);
    case TransferWatch::Verdict::kTooSlow:
      return failure_of(
          transfer, CURLE_OPERATION_TIMEDOUT,
          "fewer than " + std::to_string(kSpeedFloorBytes) + " bytes a second moved for " + timeout + " s", session,
          request);
  }
  return std::nullopt;
}

// A request that was not sent again after its connection closed.
std::optional<Failure> not_sent_again(const RequestSends& sends, const RequestInfo& request) {
  switch (sends.refusal()) {
    case RequestSends::Refusal::kNone: return std::nullopt;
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
  return std::nullopt;
}

// A transfer that libcurl ended with a failure.
Failure transfer_failed(CURL* transfer, const Session& session, const RequestInfo& request, const RequestSends& sends,
                        const Performed& done) {
  const CURLcode code = done.code;
  // A socket or a CA file that could not be opened for want of open
  // files, which libcurl words as a connection refused or a bad
  // certificate file, and of which it keeps no errno: the process is
  // near its limit still.
  if (files_running_out()) return files_ran_out_failure(EMFILE);
  if (auto cut = upload_cut_short(transfer, code, sends, request.body_size)) {
    return failure_of(transfer, code, *cut, session, request);
  }
  if (handshake_cut_short(code, session.connection_log(), done.handshakes_before, done.alerts_before)) {
    return Failure{ExitStatus::kTransfer,
                   std::string(request.name) +
                       ": the TLS handshake was cut short, with no word from the server; "
                       "a retry may work",
                   std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code)};
  }
  // The detail may quote a URL or what a server said.
  const std::string why = printable(session.redactor().hide(done.detail), CURL_ERROR_SIZE);
  return failure_of(transfer, code, why.empty() ? curl_easy_strerror(code) : why, session, request);
}

}  // namespace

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

Expected<long> judged(CURL* transfer, const Session& session, const ReplyBuffer& reply, const RequestInfo& request,
                      const RequestSends& sends, const Performed& done, long http_status) {
  if (auto failure = over_cap(reply, request)) return *failure;
  if (auto failure = ended_by_watch(transfer, session, request, done)) return *failure;
  if (auto failure = not_sent_again(sends, request)) return *failure;
  if (done.code != CURLE_OK) return transfer_failed(transfer, session, request, sends, done);
  return http_status;
}

}  // namespace faceattr
