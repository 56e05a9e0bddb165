#include <cstdint>
#include <string>

#include "check.h"
#include "common/redact.h"
#include "driver/output.h"
#include "service/replies.h"

namespace {

// The print with each JSON escape ("\\f", "\\u00e9") as one byte that no
// secret holds: an escape's letters next to a secret's bytes are not the
// secret ("\\f" then 7 bytes of it shows 7).
std::string without_escapes(const std::string& print) {
  std::string text;
  for (std::size_t i = 0; i < print.size(); ++i) {
    if (print[i] != '\\' || i + 1 == print.size()) {
      text += print[i];
      continue;
    }
    i += print[i + 1] == 'u' ? 5 : 1;
    text += '\x01';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const faceattr::Redactor& secrets = fuzzcheck::secrets();
  auto read = faceattr::read_detection_reply(reply, 200, secrets);
  if (!read) {
    const std::string& message = read.error().message;
    FUZZ_CHECK(read.error().status == faceattr::ExitStatus::kReply);
    FUZZ_CHECK(fuzzcheck::printable_line(message));
    FUZZ_CHECK(fuzzcheck::hides(message, fuzzcheck::kSecret));
    return 0;
  }
  // A refusal is a one-line message without the secret.
  if (read->refused) {
    FUZZ_CHECK(read->refused->status == faceattr::ExitStatus::kReply);
    FUZZ_CHECK(fuzzcheck::printable_line(read->refused->message));
    FUZZ_CHECK(fuzzcheck::hides(read->refused->message, fuzzcheck::kSecret));
  }
  // Every output ends its last line, shows the secret nowhere and nothing
  // that steers a terminal but its line ends (and the formatted print's tabs).
  for (const auto output : {faceattr::Output::kData, faceattr::Output::kJson, faceattr::Output::kTable}) {
    const std::string shown = faceattr::shown_reply(*read, output);
    FUZZ_CHECK(shown.ends_with("\n"));
    FUZZ_CHECK(fuzzcheck::hides(without_escapes(shown), fuzzcheck::kSecret));
    FUZZ_CHECK(fuzzcheck::printable_lines(shown));
    if (output == faceattr::Output::kData) {
      FUZZ_CHECK(shown.starts_with("data:"));
      // A success needs "SUCCESS" in the print.
      if (shown.find("SUCCESS") == std::string::npos) FUZZ_CHECK(read->refused.has_value());
    }
    if (output == faceattr::Output::kJson) FUZZ_CHECK(shown.find('\n') == shown.size() - 1);
  }
  return 0;
}
