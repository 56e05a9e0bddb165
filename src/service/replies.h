// What the program makes of the service's replies, once they have arrived whole.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "common/redact.h"
#include "common/settings.h"
#include "common/status.h"

namespace faceattr {

// The detection reply as it is shown on standard output, and why it does
// not count as a success, if it does not.
struct DetectionReply {
  std::string shown;
  long http_status = 0;
  std::optional<Failure> refused;
};

// The "access_token" member of the token reply's top-level object (the first
// one whose name matches regardless of letter case), its escapes decoded.
// Without one, the failure quotes the service's own reason where it gives one.
// Whatever a message quotes of the reply is first cleared of `secrets`.
Expected<std::string> extract_token(const std::string& reply, long http_status, const Redactor& secrets);

// The detection reply as `output` shows it, with its line end: "data:" and
// its formatted print; its compact print; or the table of its faces (its
// compact print where it is not a detection result). The prints are
// print_json's: numbers as the service wrote them, nothing that steers a
// terminal, and no secret of 8 bytes or more (the message lines hide the
// shorter ones too). Then its verdict. It is a success
// when its print holds "SUCCESS" and it is an object whose top-level
// "error_code", where it has one, is the number 0; otherwise `refused` names
// the service's own error_code and error_msg. A reply that is not JSON is a
// failure that quotes the start of the reply.
Expected<DetectionReply> read_detection_reply(const std::string& reply, long http_status, const Redactor& secrets,
                                              Output output = Output::kData);

// The start of a text made fit for a one-line message: its first line,
// cleared of `secrets`, with anything unprintable shown as '?', cut short
// with "...".
std::string excerpt(std::string_view text, const Redactor& secrets);

}  // namespace faceattr
