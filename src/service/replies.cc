#include "service/replies.h"

#include <cstring>

#include "common/text.h"
#include "service/json_print.h"

namespace faceattr {
namespace {

std::string http(long status) { return "(HTTP " + std::to_string(status) + ")"; }

// The service's answer that it is busy or over the request rate: worth a
// retry later.
bool busy(long http_status) { return http_status == 429 || http_status == 503; }

// A token request refused: keys refused (400, 401, 403) are refused again;
// a busy service may take them later.
ExitStatus no_token_status(long http_status) {
  if (busy(http_status)) return ExitStatus::kBusy;
  return http_status >= 400 && http_status <= 499 ? ExitStatus::kWillFailAgain : ExitStatus::kTransfer;
}

// cJSON reads a text up to its first zero byte, so a reply holding one is
// taken only up to there.
JsonDoc parse(const std::string& reply) { return JsonDoc(cJSON_Parse(reply.c_str())); }

// The text of an HTML page's <title>, where the reply is such a page (as
// the error pages of proxies and front ends are).
std::optional<std::string_view> html_title(std::string_view reply) {
  const std::string lowered = ascii_lower(reply.substr(0, std::size_t{64} << 10));
  const auto open = lowered.find("<title");
  if (open == std::string::npos || lowered.find("<html") == std::string::npos) return std::nullopt;
  const auto text = lowered.find('>', open);
  const auto close = lowered.find("</title", text);
  if (text == std::string::npos || close == std::string::npos) return std::nullopt;
  return reply.substr(text + 1, close - text - 1);
}

std::string not_json(std::string_view what, const std::string& reply, long http_status, const Redactor& secrets) {
  const auto title = html_title(reply);
  std::string start = title ? excerpt(*title, secrets) : std::string();
  if (start.empty()) start = excerpt(reply, secrets);
  return std::string(what) + " " + http(http_status) + (start.empty() ? " is empty" : " is not JSON: " + start);
}

// The OAuth 2.0 reason for a refused token request, where the reply has one.
std::string oauth_reason(const cJSON* doc, std::string_view source, const Redactor& secrets) {
  std::string reason;
  for (const char* name : {"error", "error_description"}) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(doc, name);
    if (!cJSON_IsString(member)) continue;
    if (!reason.empty()) reason += ": ";
    reason += excerpt(string_as_sent(doc, member, source), secrets);
  }
  return reason;
}

// A parsed reply, with what a message needs to quote from it.
struct Parsed {
  const cJSON* doc;
  std::string_view source;
  const Redactor& secrets;

  // A member's value as a message quotes it: its JSON as the reply wrote
  // it, or for a string where `as_text`, the string's text.
  std::string quoted(const cJSON* member, bool as_text) const {
    if (as_text && cJSON_IsString(member)) return excerpt(string_as_sent(doc, member, source), secrets);
    return excerpt(print_json(doc, member, source, Layout::kCompact, secrets), secrets);
  }
};

// The service's own error_code and error_msg, where the reply has them, as
// ": error 4001: image format UNSUCCESSFUL". A code that is no number shows
// as the JSON it is ("0" is not 0).
std::string service_error(const Parsed& reply) {
  std::string text;
  if (const cJSON* code = cJSON_GetObjectItemCaseSensitive(reply.doc, "error_code"); code != nullptr) {
    text += ": error " + reply.quoted(code, false);
  }
  if (const cJSON* message = cJSON_GetObjectItemCaseSensitive(reply.doc, "error_msg"); message != nullptr) {
    text += ": " + reply.quoted(message, true);
  }
  return text;
}

// Why a parsed detection reply is no success, if it is not one. An error
// status is never a success, whatever the body says. A refusal names the
// request, not the image: the service refuses a token as it refuses a
// picture.
std::optional<Failure> refusal(const Parsed& reply, bool reports_success, long http_status) {
  const cJSON* doc = reply.doc;
  if (http_status < 200 || http_status > 299) {
    return fail(busy(http_status) ? ExitStatus::kBusy : ExitStatus::kReply,
                "the service answered HTTP " + std::to_string(http_status) +
                    (cJSON_IsObject(doc) ? service_error(reply) : std::string()));
  }
  if (!cJSON_IsObject(doc)) {
    return fail(ExitStatus::kReply, "the detection reply " + http(http_status) + " is not a JSON object");
  }
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(doc, "error_code");
  const bool code_ok = code == nullptr || (cJSON_IsNumber(code) && code->valuedouble == 0);
  if (!code_ok) {
    return fail(ExitStatus::kReply, "the service refused the request " + http(http_status) + service_error(reply));
  }
  if (!reports_success) {
    return fail(ExitStatus::kReply, "the detection reply " + http(http_status) + " does not report SUCCESS");
  }
  return std::nullopt;
}

}  // namespace

bool refuses_token(const DetectionReply& reply) {
  const cJSON* code =
      cJSON_IsObject(reply.doc.get()) ? cJSON_GetObjectItemCaseSensitive(reply.doc.get(), "error_code") : nullptr;
  return reply.refused && cJSON_IsNumber(code) && (code->valuedouble == 110 || code->valuedouble == 111);
}

std::string excerpt(std::string_view text, const Redactor& secrets) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first);
  constexpr std::size_t kShown = 100;
  return printable(secrets.hide(text.substr(0, text.find_first_of("\r\n")), kShown), kShown);
}

Expected<std::string> extract_token(const std::string& reply, long http_status, const Redactor& secrets) {
  const JsonDoc doc = parse(reply);
  if (!doc) {
    return fail(no_token_status(http_status),
                "no access token: " + not_json("the token reply", reply, http_status, secrets));
  }
  const cJSON* token = cJSON_IsObject(doc.get()) ? cJSON_GetObjectItem(doc.get(), "access_token") : nullptr;
  if (cJSON_IsString(token)) return std::string(token->valuestring);

  std::string reason = cJSON_IsObject(doc.get()) ? oauth_reason(doc.get(), reply.c_str(), secrets) : std::string();
  if (reason.empty()) reason = "the reply has no \"access_token\" text";
  return fail(no_token_status(http_status), "no access token " + http(http_status) + ": " + reason);
}

Expected<DetectionReply> read_detection_reply(std::string reply, long http_status, const Redactor& secrets) {
  JsonDoc doc = parse(reply);
  if (!doc) {
    return fail(busy(http_status) ? ExitStatus::kBusy : ExitStatus::kReply,
                not_json("the detection reply", reply, http_status, secrets));
  }
  // cJSON read the reply up to its first zero byte.
  const Parsed parsed{doc.get(), reply.c_str(), secrets};
  Redactor shown_secrets = secrets.long_secrets_only();
  // The print is searched for "SUCCESS" as the service's clients have always
  // done; the parsed reply must agree. Only white space tells the compact
  // print from the formatted one, so either holds "SUCCESS" exactly where
  // the other does.
  const bool reports_success =
      print_json(doc.get(), doc.get(), parsed.source, Layout::kCompact, shown_secrets).find("SUCCESS") !=
      std::string::npos;
  auto refused = refusal(parsed, reports_success, http_status);
  return DetectionReply{std::move(reply), std::move(doc), std::move(shown_secrets), http_status, std::move(refused)};
}

}  // namespace faceattr
