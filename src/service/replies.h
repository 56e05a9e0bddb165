// What the program makes of the service's replies, once they have arrived whole.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "common/redact.h"
#include "common/status.h"

namespace faceattr {

// The detection reply as it is shown: its print (indented, or compact for
// the json output), and why it does not count as a success, if it does not.
struct DetectionReply {
  std::string printed;
  long http_status = 0;
  std::optional<Failure> refused;
};

// The "access_token" member of the token reply's top-level object (the first
// one whose name matches regardless of letter case), its escapes decoded.
// Without one, the failure quotes the service's own reason where it gives one.
// Whatever a message quotes of the reply is first cleared of `secrets`.
Expected<std::string> extract_token(const std::string& reply, long http_status, const Redactor& secrets);

// The detection reply's formatted print and its verdict. It is a success
// when its print holds "SUCCESS" and it is an object whose top-level
// "error_code", where it has one, is the number 0; otherwise `refused` names
// the service's own error_code and error_msg. A reply that is not JSON is a
// failure that quotes the start of the reply.
Expected<DetectionReply> read_detection_reply(const std::string& reply, long http_status, const Redactor& secrets,
                                              bool compact = false);

// The start of a text made fit for a one-line message: its first line,
// cleared of `secrets`, with anything unprintable shown as '?', cut short
// with "...".
std::string excerpt(std::string_view text, const Redactor& secrets);

}  // namespace faceattr
