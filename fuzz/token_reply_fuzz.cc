#include <cstdint>
#include <string>

#include "check.h"
#include "service/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  auto token = faceattr::extract_token(reply, 200);
  if (token) {
    FUZZ_CHECK(token->find('\0') == std::string::npos);
  } else {
    const std::string& message = token.error().message;
    FUZZ_CHECK(token.error().status == faceattr::ExitStatus::kTransfer);
    FUZZ_CHECK(message.rfind("faceattr: no access token", 0) == 0);
    for (char c : message) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
  }
  return 0;
}
