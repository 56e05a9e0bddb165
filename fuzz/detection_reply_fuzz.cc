#include <cstdint>
#include <string>

#include "check.h"
#include "service/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  auto shown = faceattr::read_detection_reply(reply, 200);
  if (shown) {
    FUZZ_CHECK(!shown->printed.empty());
    FUZZ_CHECK(shown->success == (shown->printed.find("SUCCESS") != std::string::npos));
  } else {
    const std::string& message = shown.error().message;
    FUZZ_CHECK(shown.error().status == faceattr::ExitStatus::kReply);
    for (char c : message) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
  }
  return 0;
}
