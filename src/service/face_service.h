// The face service client: the access-token request and the face-detection
// request, over one Session so that both share a connection.
#pragma once

#include <string>

#include "common/status.h"
#include "encoding/getbase64.h"
#include "service/replies.h"
#include "service/transfer.h"

namespace faceattr {

// Obtains an OAuth 2.0 access token with the client-credentials grant.
Expected<std::string> post_access_token(const Session& session);

// Takes the image's side file once its encoding has ended and sends it to
// face detection, asking for face type, gender, age, beauty and emotion.
// Nothing is sent when the image could not be encoded. Any JSON reply,
// whatever its HTTP status, is a value; it says whether the service refused.
Expected<DetectionReply> post_faceMatch(const Session& session, const std::string& access_token,
                                        Base64Job& encoding);

}  // namespace faceattr
