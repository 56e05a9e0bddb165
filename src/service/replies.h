// What the program makes of the service's replies, once they have arrived whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/handles.h"
#include "common/redact.h"
#include "common/status.h"

namespace faceattr {

// A detection reply that is JSON, parsed and judged: what it is shown from
// and why it does not count as a success, if it does not.
struct DetectionReply {
  std::string source;      // the body as it came; cJSON read it up to its first zero byte
  JsonDoc doc;             // parsed from `source`
  Redactor shown_secrets;  // what its print on standard output must not show
  long http_status = 0;
  std::optional<Failure> refused;
};

// The "access_token" member of the token reply's top-level object (the first
// one whose name matches regardless of letter case), its escapes decoded.
// Without one, the failure quotes the service's own reason where it gives one.
// Whatever a message quotes of the reply is first cleared of `secrets`.
Expected<std::string> extract_token(const std::string& reply, long http_status, const Redactor& secrets);

// The detection reply parsed, and its verdict. It is a success when its
// print (print_json's, without the secrets of 8 bytes or more, as standard
// output shows it) holds "SUCCESS" and it is an object whose top-level
// "error_code", where it has one, is the number 0; otherwise `refused` names
// the service's own error_code and error_msg. A reply that is not JSON is a
// failure that quotes the start of the reply. What a message quotes of the
// reply is first cleared of `secrets`.
Expected<DetectionReply> read_detection_reply(std::string reply, long http_status, const Redactor& secrets);

// Whether the service refused the reply's request for its access token:
// error_code 110 (invalid or no longer valid) or 111 (expired). Another
// token may be taken.
bool refuses_token(const DetectionReply& reply);

// The start of a text made fit for a one-line message: its first line,
// cleared of `secrets`, with anything unprintable shown as '?', cut short
// with "...".
std::string excerpt(std::string_view text, const Redactor& secrets);

}  // namespace faceattr
