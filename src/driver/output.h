// What standard output shows of a detection reply.
#pragma once

#include <string>

#include "common/settings.h"
#include "service/replies.h"

namespace faceattr {

// The reply as `output` shows it, with its line end: "data:" and its
// formatted print; its compact print; or the table of its faces (its
// compact print where it is not a detection result, so that nothing the
// service said is lost). The prints are print_json's: numbers as the
// service wrote them, nothing that steers a terminal, and no secret of 8
// bytes or more (the message lines hide the shorter ones too).
std::string shown_reply(const DetectionReply& reply, Output output);

// The same on standard output, the reply's one way out: written as it is
// made (the formatted print of a deeply nested reply is hundreds of times
// its size), every byte through the redaction of the reply's secrets in
// any form they can take.
Expected<Done> print_reply(const DetectionReply& reply, Output output);

}  // namespace faceattr
