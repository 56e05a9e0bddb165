#include <cstdint>
#include <string>

#include "check.h"
#include "common/redact.h"
#include "service/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  static const faceattr::Redactor secrets = [] {
    faceattr::Redactor made;
    made.add(fuzzcheck::kSecret);
    return made;
  }();
  auto shown = faceattr::read_detection_reply(reply, 200, secrets);
  if (shown) {
    FUZZ_CHECK(shown->shown.starts_with("data:") && shown->shown.ends_with("\n"));
    // A success needs "SUCCESS" in the print; a refusal is a one-line message.
    if (shown->shown.find("SUCCESS") == std::string::npos) FUZZ_CHECK(shown->refused.has_value());
    if (shown->refused) {
      FUZZ_CHECK(shown->refused->status == faceattr::ExitStatus::kReply);
      FUZZ_CHECK(fuzzcheck::printable_line(shown->refused->message));
      FUZZ_CHECK(fuzzcheck::hides(shown->refused->message, fuzzcheck::kSecret));
    }
  } else {
    const std::string& message = shown.error().message;
    FUZZ_CHECK(shown.error().status == faceattr::ExitStatus::kReply);
    FUZZ_CHECK(fuzzcheck::printable_line(message));
    FUZZ_CHECK(fuzzcheck::hides(message, fuzzcheck::kSecret));
  }
  return 0;
}
