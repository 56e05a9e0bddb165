// The face service client: the access-token request and the face-detection
// request, over one set of libcurl caches so that both share a connection.
#pragma once

#include <string>

#include "common/handles.h"
#include "common/redact.h"
#include "common/settings.h"
#include "common/status.h"
#include "encoding/getbase64.h"
#include "service/replies.h"

namespace faceattr {

// What the requests of one run share: the settings, libcurl's connection,
// DNS and TLS-session caches, and the secrets to hide in what replies say.
class Session {
 public:
  static Expected<Session> open(Settings settings);

  const Settings& settings() const { return settings_; }
  CURLSH* share() const { return share_.get(); }
  // The system's hashed certificate folder, trusted alone where there is
  // one and no ca_file; empty: libcurl's defaults.
  const std::string& system_ca_folder() const { return system_ca_folder_; }
  // The secret key, as it is and as the token URL carries it.
  const Redactor& redactor() const { return redactor_; }

 private:
  Session(Settings settings, CurlShare share, Redactor redactor, std::string system_ca_folder)
      : settings_(std::move(settings)), share_(std::move(share)), redactor_(std::move(redactor)),
        system_ca_folder_(std::move(system_ca_folder)) {}

  Settings settings_;
  CurlShare share_;
  Redactor redactor_;
  std::string system_ca_folder_;
};

// Obtains an OAuth 2.0 access token with the client-credentials grant.
Expected<std::string> post_access_token(const Session& session);

// Takes the image's side file once its encoding has ended and sends it to
// face detection, asking for face type, gender, age, beauty and emotion.
// Nothing is sent when the image could not be encoded. Any JSON reply,
// whatever its HTTP status, is a value; it says whether the service refused.
Expected<DetectionReply> post_faceMatch(const Session& session, const std::string& access_token,
                                        Base64Job& encoding);

}  // namespace faceattr
