// What a performed transfer comes to: the reply's HTTP status, or the
// failure it ended in, with the status that calls for and the setting to
// check where one is the likely cause.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/redact.h"
#include "common/status.h"
#include "service/transfer.h"
#include "service/watch.h"
#include "service/wire.h"

namespace faceattr {

// One transfer performed: how it ended and what the watch and the
// connection log saw.
struct Performed {
  CURLcode code = CURLE_OK;
  // The watch's verdict where it ended the transfer.
  TransferWatch::Verdict ended_by = TransferWatch::Verdict::kGoOn;
  long handshakes_before = 0;
  long alerts_before = 0;
  std::chrono::duration<double> took{};
  // libcurl's own words on what failed, such as which certificate check.
  char detail[CURL_ERROR_SIZE] = "";
};

// Which setting to check after a failure it likely caused: the base URL's
// host and port (443 where it names none) for a connection refused or a
// host not found, the CA setting for a certificate no trusted authority
// signed, the proxy settings where a proxy stands between; secrets hidden.
// Empty: none.
std::string setting_hint(CURL* transfer, CURLcode code, std::string_view url, const Redactor& secrets);

// The reply's HTTP status, or the first failure of these, in order: a reply
// or its header lines over their cap; a stall or a pace below the floor; a
// request that is not sent again; a failure of the transfer itself.
Expected<long> judged(CURL* transfer, const Session& session, const ReplyBuffer& reply, const RequestInfo& request,
                      const RequestSends& sends, const Performed& done, long http_status);

}  // namespace faceattr
