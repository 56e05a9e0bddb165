// The request URLs, and their form for showing to the user.
#pragma once

#include <string>
#include <string_view>

namespace faceattr {

inline constexpr std::string_view kTokenPath = "/oauth/2.0/token";
inline constexpr std::string_view kDetectPath = "/rest/2.0/face/v3/detect";

// Percent-encodes everything but letters, digits and "-._~".
std::string url_escape(std::string_view value);

// `base_url` is an https origin without a trailing slash.
std::string token_url(const std::string& base_url, const std::string& client_id, const std::string& client_secret);
std::string detect_url(const std::string& base_url, const std::string& access_token);

// The URL with the values of client_secret and access_token shown as "********".
std::string redact_url(std::string_view url);

}  // namespace faceattr
