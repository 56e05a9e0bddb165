/*
 * Builds the two request URLs and a form of a URL that can be shown. token_url and detect_url pass
 * the keys and the token through url_escape, so a '&' or '=' inside one cannot split the query.
 * The URLs they return carry secrets, which redact_url finds by the query names that these two
 * write.
 */
#include "service/urls.h"

#include <new>

#include "common/handles.h"

namespace faceattr {

std::string url_escape(std::string_view value) {
  CurlText escaped(curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())));
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

std::string token_url(const std::string& base_url, const std::string& client_id, const std::string& client_secret) {
  return base_url + std::string(kTokenPath) + "?grant_type=client_credentials&client_id=" + url_escape(client_id) +
         "&client_secret=" + url_escape(client_secret);
}

std::string detect_url(const std::string& base_url, const std::string& access_token) {
  return base_url + std::string(kDetectPath) + "?access_token=" + url_escape(access_token);
}

std::string redact_url(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, query));
  std::string_view rest = url.substr(query + 1);
  char separator = '?';
  for (;;) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const auto equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    shown += separator;
    separator = '&';
    // The mask has one length whatever the secret's: "?client_id=a&client_secret=xyz" becomes
    // "?client_id=a&client_secret=********".
    if (equals != std::string_view::npos && (key == "client_secret" || key == "access_token")) {
      shown.append(key).append("=********");
    } else {
      shown.append(pair);
    }
    // A pair with no '&' after it is the last.
    if (end == std::string_view::npos) return shown;
    rest = rest.substr(end + 1);
  }
}

}  // namespace faceattr
