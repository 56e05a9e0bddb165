// What the two requests have in common: the transfer handle's shared options,
// collecting a reply whole, and running the transfer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/handles.h"
#include "common/status.h"
#include "service/face_service.h"

namespace faceattr {

// A reply body collected whole, refused once it would pass `limit` bytes;
// its header and trailer lines are only counted, and refused once they pass
// kHeaderLimit in all. (libcurl refuses more than 300 KiB of header lines by
// itself, but not of trailers, and with a message that does not say why.)
struct ReplyBuffer {
  static constexpr std::size_t kHeaderLimit = std::size_t{256} << 10;
  explicit ReplyBuffer(std::size_t limit) : limit(limit) {}
  std::string bytes;
  std::size_t limit;
  bool too_large = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
};

// Takes one delivered block; gives 0 (which fails the transfer) once the
// reply would grow past its limit.
std::size_t append_reply(ReplyBuffer& reply, const char* data, std::size_t length);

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
};

// Runs the transfer, counting the reply's header lines into `reply`; gives
// the reply's HTTP status.
Expected<long> run_transfer(CURL* transfer, const Session& session, ReplyBuffer& reply, const RequestInfo& request);

}  // namespace faceattr
