/*
 * Hands arbitrary bytes to extract_token as a reply and aborts if the token or the failure message
 * breaks a rule.
 */
#include <cstdint>
#include <string>

#include "check.h"
#include "common/redact.h"
#include "service/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const faceattr::Redactor& secrets = fuzzcheck::secrets();
  auto token = faceattr::extract_token(reply, 200, secrets);
  if (token) {
    // A NUL would cut the token short wherever it is read as a C string.
    FUZZ_CHECK(token->find('\0') == std::string::npos);
  } else {
    const std::string& message = token.error().message;
    FUZZ_CHECK(token.error().status == faceattr::ExitStatus::kTransfer);
    // Searching back from position 0 can match only there, so this tests the prefix.
    FUZZ_CHECK(message.rfind("no access token", 0) == 0);
    FUZZ_CHECK(fuzzcheck::printable_line(message));
    FUZZ_CHECK(fuzzcheck::hides(message, fuzzcheck::kSecret));
  }
  return 0;
}
