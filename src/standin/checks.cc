/*
 * Judges requests for the token and detection endpoints, yielding the refusal to send or nothing
 * where the request may be answered. The target is split into path and query; the token branch
 * then compares credentials, while the detection branch goes from access token to method and
 * content type and on to the JSON body. The first check that fails decides the answer. An image
 * may stand in the body whole or as a mark left by BodySketch, whose verdict travels in the
 * request's long_strings.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "common/releaser.h"
#include "standin/standin.h"

namespace standin {
namespace {

// The query's values by name, as sent (the checks need no decoding).
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> values;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return values;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    // The `&` goes with its pair; the last pair has none, so the min keeps the removal within the
    // text. For "a=1&b=2" it takes 4 characters, then 3.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const auto equals = pair.find('=');
    // emplace keeps the first value of a repeated name. A pair without `=` gets an empty value,
    // which the checks treat like a missing one.
    values.emplace(pair.substr(0, equals), equals == std::string_view::npos ? "" : pair.substr(equals + 1));
  }
  return values;
}

// A query value's text: %XX decoded.
std::string percent_decoded(const std::string& value) {
  std::string text;
  for (std::size_t at = 0; at < value.size(); ++at) {
    // Both characters must be there and be hex digits, or stoi could throw; otherwise the % is
    // kept as it stands. "a%2Fb" becomes "a/b", and "a%2" stays "a%2".
    if (value[at] == '%' && at + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[at + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[at + 2]))) {
      text += static_cast<char>(std::stoi(value.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      text += value[at];
    }
  }
  return text;
}

Answer refused(int status, const std::string& body) { return Answer{.status = status, .body = body}; }

// The service's way of refusing a detection request: HTTP 200 and a code.
Answer detection_error(int code, const std::string& message) {
  // The message goes into the JSON unescaped, so it must hold no quotes or backslashes.
  return refused(200, R"({"error_code":)" + std::to_string(code) + R"(,"error_msg":")" + message +
                          R"(","log_id":3598421578,"timestamp":1766400000,"cached":0,"result":null})");
}

bool is_base64(std::string_view text) {
  Base64Check check;
  for (const char c : text) check.take(c);
  return check.ok();
}

}  // namespace

std::optional<Answer> check_request(const Request& request, const std::string& client_id,
                                    const std::string& client_secret) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto query = query_of(request.target);
  const auto value = [&](const char* name) {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  if (path == "/oauth/2.0/token") {
    if (value("grant_type") != "client_credentials") {
      return refused(400, R"({"error":"unsupported_grant_type","error_description":"grant type not supported"})");
    }
    // An empty configured id accepts whatever non-empty id was sent; the secret below works the
    // same way.
    if (value("client_id").empty() || value("client_secret").empty() ||
        (!client_id.empty() && percent_decoded(value("client_id")) != client_id)) {
      return refused(401, R"({"error":"invalid_client","error_description":"unknown client id"})");
    }
    if (!client_secret.empty() && percent_decoded(value("client_secret")) != client_secret) {
      return refused(401, R"({"error":"invalid_client","error_description":"Client authentication failed"})");
    }
    return std::nullopt;
  }
  // Other paths pass unchecked here, and Service::answer gives them their 404.
  if (path != "/rest/2.0/face/v3/detect") return std::nullopt;
  if (value("access_token").empty()) return detection_error(100, "Invalid parameter: no access token");
  if (value("access_token") != Service::kToken) return detection_error(110, "Access token invalid or no longer valid");
  const auto types = request.header("Content-Type");
  if (request.method != "POST" || types.empty() || types.front().find("application/json") != 0) {
    return detection_error(100, "Invalid parameter: the body must be JSON");
  }
  const std::unique_ptr<cJSON, faceattr::Releaser<cJSON_Delete>> body(cJSON_Parse(request.body.c_str()));
  const cJSON* image = cJSON_GetObjectItemCaseSensitive(body.get(), "image");
  const cJSON* image_type = cJSON_GetObjectItemCaseSensitive(body.get(), "image_type");
  // Text that is no JSON parses to null, which the cJSON calls accept, so it is refused here like
  // a missing image.
  if (!cJSON_IsObject(body.get()) || !cJSON_IsString(image) || *image->valuestring == '\0') {
    return detection_error(222001, "param[image] is null");
  }
  if (!cJSON_IsString(image_type) || std::string(image_type->valuestring) != "BASE64") {
    return detection_error(222002, "param[image_type] format error");
  }
  // A long image of a body read as it came was checked as it passed.
  const std::string_view text = image->valuestring;
  const bool checked = text.starts_with('\x01');
  const std::size_t which = checked ? std::strtoul(image->valuestring + 1, nullptr, 10) : 0;
  const bool base64 = checked ? which < request.long_strings.size() && request.long_strings[which] : is_base64(text);
  if (!base64) return detection_error(222203, "image check fail");
  return std::nullopt;
}

}  // namespace standin
