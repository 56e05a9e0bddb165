#include "service/replies.h"

#include <cstring>

#include "common/handles.h"
#include "common/text.h"

namespace faceattr {
namespace {

std::string http(long status) { return "(HTTP " + std::to_string(status) + ")"; }

// cJSON reads a text up to its first zero byte, so a reply holding one is
// taken only up to there.
JsonDoc parse(const std::string& reply) { return JsonDoc(cJSON_Parse(reply.c_str())); }

std::string not_json(std::string_view what, const std::string& reply, long http_status) {
  const std::string start = excerpt(reply);
  return std::string(what) + " " + http(http_status) + (start.empty() ? " is empty" : " is not JSON: " + start);
}

// The OAuth 2.0 reason for a refused token request, where the reply has one.
std::string oauth_reason(const cJSON* doc) {
  std::string reason;
  for (const char* name : {"error", "error_description"}) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(doc, name);
    if (!cJSON_IsString(member)) continue;
    if (!reason.empty()) reason += ": ";
    reason += excerpt(member->valuestring);
  }
  return reason;
}

}  // namespace

std::string excerpt(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first);
  return printable(text.substr(0, text.find_first_of("\r\n")));
}

Expected<std::string> extract_token(const std::string& reply, long http_status) {
  const JsonDoc doc = parse(reply);
  if (!doc) return fail(ExitStatus::kTransfer, "no access token: " + not_json("the token reply", reply, http_status));
  const cJSON* token = cJSON_IsObject(doc.get()) ? cJSON_GetObjectItem(doc.get(), "access_token") : nullptr;
  if (cJSON_IsString(token)) return std::string(token->valuestring);

  std::string reason = cJSON_IsObject(doc.get()) ? oauth_reason(doc.get()) : std::string();
  if (reason.empty()) reason = "the reply has no \"access_token\" text";
  return fail(ExitStatus::kTransfer, "no access token " + http(http_status) + ": " + reason);
}

Expected<DetectionReply> read_detection_reply(const std::string& reply, long http_status) {
  const JsonDoc doc = parse(reply);
  if (!doc) return fail(ExitStatus::kReply, not_json("the detection reply", reply, http_status));
  const JsonText printed(cJSON_Print(doc.get()));
  if (!printed) return fail(ExitStatus::kReply, "the detection reply " + http(http_status) + " could not be printed");
  DetectionReply result{printed.get(), false, http_status};
  result.success = result.printed.find("SUCCESS") != std::string::npos;
  return result;
}

Failure unsuccessful(const DetectionReply& reply) {
  return fail(ExitStatus::kReply, "the detection reply " + http(reply.http_status) + " does not report SUCCESS");
}

}  // namespace faceattr
