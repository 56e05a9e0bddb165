// The access-token request: an HTTPS GET with the client-credentials grant,
// both credentials in the query.
#include "service/face_service.h"
#include "service/transfer.h"
#include "service/urls.h"

namespace faceattr {
namespace {

constexpr std::size_t kTokenReplyLimit = std::size_t{64} << 10;

// The token reply is collected whole, then read.
size_t access_token_callback(char* data, size_t size, size_t count, void* reply) {
  return static_cast<ReplyBuffer*>(reply)->take(data, size * count);
}

}  // namespace

Expected<std::string> post_access_token(const Session& session) {
  const Settings& settings = session.settings();
  const std::string url = token_url(settings.base_url, settings.client_id, settings.client_secret);
  ReplyBuffer reply(kTokenReplyLimit);

  auto transfer = new_transfer(session);
  if (!transfer) return transfer.error();
  CURL* t = transfer->get();
  curl_easy_setopt(t, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(t, CURLOPT_WRITEFUNCTION, access_token_callback);

  RequestSends sends(session.connection_log());
  auto http_status = run_transfer(t, session, reply, {"token request", "GET", url, "token reply"}, sends);
  if (!http_status) return http_status.error();
  // A redirect is not followed (it could take the secret key elsewhere),
  // and it will come again on every retry.
  if (*http_status >= 300 && *http_status <= 399) {
    char* location = nullptr;
    curl_easy_getinfo(t, CURLINFO_REDIRECT_URL, &location);
    return fail(ExitStatus::kWillFailAgain,
                "no access token (HTTP " + std::to_string(*http_status) + "): the token request is redirected" +
                    (location != nullptr ? " to " + excerpt(location, session.redactor()) : std::string()) +
                    ", which faceattr does not follow; check base_url");
  }
  return extract_token(reply.bytes, *http_status, session.redactor());
}

}  // namespace faceattr
