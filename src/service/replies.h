// What the program makes of the service's replies, once they have arrived whole.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace faceattr {

// The detection reply as it is shown: its formatted print, and whether that
// print reports SUCCESS.
struct DetectionReply {
  std::string printed;
  bool success = false;
  long http_status = 0;
};

// The "access_token" member of the token reply's top-level object (the first
// one whose name matches regardless of letter case), its escapes decoded.
// Without one, the failure quotes the service's own reason where it gives one.
Expected<std::string> extract_token(const std::string& reply, long http_status);

// The detection reply's formatted print and its verdict; a reply that is not
// JSON is a failure that quotes the start of the reply.
Expected<DetectionReply> read_detection_reply(const std::string& reply, long http_status);

// The failure of a detection reply that does not report SUCCESS.
Failure unsuccessful(const DetectionReply& reply);

// The start of a text made fit for a one-line message: its first line, with
// anything unprintable shown as '?', cut short with "...".
std::string excerpt(std::string_view text);

}  // namespace faceattr
