// The face service client: the access-token request and the face-detection
// request, over one Session so that both share a connection.
#pragma once

#include <string>

#include "common/status.h"
#include "service/detect_body.h"
#include "service/replies.h"
#include "service/transfer.h"

namespace faceattr {

// Obtains an OAuth 2.0 access token with the client-credentials grant.
Expected<std::string> post_access_token(const Session& session);

// Whether the upload's progress is drawn on standard error where it is a
// terminal, or never (a batch draws its own).
enum class UploadProgress { kOnTerminal, kNone };

// A detection reply as it came, before it is parsed: its bytes, its HTTP
// status, the seconds its Retry-After asks (0 where it asks none) and the
// secrets its print must not show.
struct SentDetection {
  std::string reply;
  long http_status = 0;
  long retry_after = 0;
  Redactor secrets;
};

// The detection request of post_faceMatch, its reply left unparsed (a
// batch parses one reply at a time, however many have come).
Expected<SentDetection> send_faceMatch(const Session& session, const std::string& access_token,
                                       const EncodedImage& image, UploadProgress progress);

// That reply parsed and judged, as post_faceMatch gives it.
Expected<DetectionReply> read_faceMatch(SentDetection sent);

// Sends the image's Base64 text from its side file to face detection,
// asking for face type, gender, age, beauty and emotion. Any JSON reply,
// whatever its HTTP status, is a value; it says whether the service refused.
// A busy service's failure carries its Retry-After.
Expected<DetectionReply> post_faceMatch(const Session& session, const std::string& access_token,
                                        const EncodedImage& image,
                                        UploadProgress progress = UploadProgress::kOnTerminal);

}  // namespace faceattr
