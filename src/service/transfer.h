// What the two requests have in common: the session they share, the
// transfer handle's shared options, collecting a reply whole, and running
// the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles.h"
#include "common/redact.h"
#include "common/settings.h"
#include "common/status.h"
#include "service/trust_store.h"
#include "service/wire.h"

namespace faceattr {

// The secret key in each form a request carries it: as it is and as the
// token URL escapes it.
std::vector<std::string> secret_key_forms(const std::string& secret);

// Keeps those forms off every line on standard error from now on, whatever
// the line quotes (an image's name among them).
void hide_secret_key(const std::string& secret);

// What the requests of one run share: the settings, libcurl's connection,
// DNS and TLS-session caches, and the secrets to hide in what replies say.
class Session {
 public:
  static Expected<Session> open(Settings settings);

  const Settings& settings() const { return settings_; }
  CURLSH* share() const { return share_.get(); }
  // The system's hashed certificate folder, trusted alone where there is
  // one and no CA setting, until a certificate that it cannot verify sends
  // the session back to libcurl's defaults (the bundle beside it); empty:
  // libcurl's defaults.
  const std::string& system_ca_folder() const { return folder_failed_ ? kNone : system_store_.folder; }
  const SystemStore& system_store() const { return system_store_; }
  // The folder alone could not verify a peer that the bundle may know.
  void system_ca_folder_failed() const { folder_failed_ = true; }
  // The secret key, as it is and as the token URL carries it.
  const Redactor& redactor() const { return redactor_; }
  // What the session's connections showed.
  ConnectionLog& connection_log() const { return *log_; }

 private:
  Session(Settings settings, std::unique_ptr<ConnectionLog> log, CurlShare share, Redactor redactor,
          SystemStore system_store)
      : settings_(std::move(settings)),
        log_(std::move(log)),
        share_(std::move(share)),
        redactor_(std::move(redactor)),
        system_store_(std::move(system_store)) {}

  Settings settings_;
  // Before the share, whose cleanup closes the connections it keeps.
  std::unique_ptr<ConnectionLog> log_;
  CurlShare share_;
  Redactor redactor_;
  SystemStore system_store_;
  // Whether the folder has failed, for the session's later transfers.
  mutable bool folder_failed_ = false;
  inline static const std::string kNone;
};

// A reply body collected whole, refused once it would pass `limit` bytes;
// its header and trailer lines are only counted, and refused once they pass
// kHeaderLimit in all. (libcurl refuses more than 300 KiB of header lines by
// itself, but not of trailers, and with a message that does not say why.)
struct ReplyBuffer {
  static constexpr std::size_t kHeaderLimit = std::size_t{256} << 10;
  explicit ReplyBuffer(std::size_t limit) : limit(limit) {}
  // Takes one block that libcurl delivered, for the requests' write
  // callbacks: gives its length, or 0 (which fails the transfer) once the
  // reply would grow past its limit.
  std::size_t take(const char* data, std::size_t length);
  std::string bytes;
  std::size_t limit;
  bool too_large = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  // A request that asked "Expect: 100-continue" ends at a 417 status line,
  // so that it can go once more without asking (libcurl would send it again
  // as it was, for ever, since the header is ours).
  bool ends_at_417 = false;
  bool got_417 = false;
};

// A transfer handle with the session's caches and settings: https only,
// certificates verified (against ca_file where set), timeouts.
Expected<CurlEasy> new_transfer(const Session& session);

// What a request is, for messages and the verbose trace.
struct RequestInfo {
  std::string_view name;  // "token request", "detection request"
  std::string_view method;
  std::string_view url;
  std::string_view reply_name;  // "token reply", "detection reply"
  // Show the upload's progress on standard error, which is a terminal.
  bool show_progress = false;
  std::uint64_t body_size = 0;
  // Called once the whole body has gone, while the reply is awaited.
  std::function<void()> body_sent = nullptr;
};

// Runs the transfer, counting the reply's header lines into `reply` and the
// times the request goes out into `sends`; gives the reply's HTTP status.
Expected<long> run_transfer(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request,
                            RequestSends& sends);

}  // namespace faceattr
