/*
 * Parses arbitrary bytes as a settings file named "fuzz" and checks both outcomes. An accepted
 * file is checked entry by entry. For a refusal, the line number is read from the message, that
 * line is found again in the input, and its key is worked out apart from the parser, so that only
 * wordings built from that key pass.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "common/settings.h"
#include "common/text.h"

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  // A text of blanks alone must end here: `first` is npos, and the length below would be nonsense.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Line `number` (from 1) of `text`.
std::string line_of(const std::string& text, long number) {
  std::size_t at = 0;
  for (long i = 1; i < number; ++i) at = text.find('\n', at) + 1;
  // On a last line without '\n', find gives npos; the count is then past the end and substr stops
  // at the text's end.
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto file = faceattr::parse_settings_file(text, "fuzz");
  if (file) {
    for (const auto& [key, value] : *file) {
      FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos);
      FUZZ_CHECK(value.find('\n') == std::string::npos);
    }
    return 0;
  }
  // A refusal names the file, the line and at most the line's key, and that
  // only when it is a plain name: never anything after its '=', so no value
  // can show.
  const std::string& message = file.error().message;
  const std::string prefix = "fuzz:";
  FUZZ_CHECK(fuzzcheck::printable_line(message));
  FUZZ_CHECK(message.rfind(prefix, 0) == 0);
  char* rest = nullptr;
  const long number = std::strtol(message.c_str() + prefix.size(), &rest, 10);
  FUZZ_CHECK(number >= 1 && rest[0] == ':' && rest[1] == ' ');
  // In "fuzz:3: missing key", `rest` stands at index 6, the second colon, so the detail starts at
  // 8.
  const std::string detail = message.substr(static_cast<std::size_t>(rest + 2 - message.c_str()));
  const std::string body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
  const std::string line = line_of(body, number);
  const std::string key = trim(line.substr(0, line.find('=')));
  const bool plain =
      key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
  const bool known_form =
      detail == "expected \"key = value\"" || detail == "missing key before \"=\"" ||
      (!plain && detail == "expected \"key = value\" with a key of letters, digits and _") ||
      (plain && detail == "unknown key \"" + key + "\"") ||
      detail.rfind(key + " is given twice (first on line ", 0) == 0 ||
      (plain && detail == key + " has a comment after the \"=\"; put comments on lines of their own") ||
      (plain && detail == key + "'s value is in quotes; write it without them");
  FUZZ_CHECK(known_form);
  return 0;
}
