// The face service client: the access-token request and the face-detection
// request, over one set of libcurl caches so that both share a connection.
#pragma once

#include <string>

#include "common/handles.h"
#include "common/settings.h"
#include "common/status.h"
#include "service/replies.h"

namespace faceattr {

// What the requests of one run share: the settings, and libcurl's connection,
// DNS and TLS-session caches.
class Session {
 public:
  static Expected<Session> open(Settings settings);

  const Settings& settings() const { return settings_; }
  CURLSH* share() const { return share_.get(); }

 private:
  Session(Settings settings, CurlShare share) : settings_(std::move(settings)), share_(std::move(share)) {}

  Settings settings_;
  CurlShare share_;
};

// Obtains an OAuth 2.0 access token with the client-credentials grant.
Expected<std::string> post_access_token(const Session& session);

// Encodes the image through its side file and sends it to face detection,
// asking for face type, gender, age, beauty and emotion. Nothing is sent when
// the image cannot be encoded. Any JSON reply, whatever its HTTP status, is a
// value; its verdict says whether it reports SUCCESS.
Expected<DetectionReply> post_faceMatch(const Session& session, const std::string& access_token,
                                        const std::string& image_path);

}  // namespace faceattr
