// A property that must hold for every input; a failure is a crash that
// libFuzzer keeps as an artifact.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                    \
  do {                                                           \
    if (!(condition)) {                                          \
      std::fprintf(stderr, "property failed: %s\n", #condition); \
      std::abort();                                              \
    }                                                            \
  } while (0)

#include <string>

#include "common/redact.h"
#include "support/files.h"

namespace fuzzcheck {

// A message shows no control byte: none below 0x20, no DEL, and no C1
// control (U+0080 to U+009F, written C2 80 to C2 9F).
inline bool printable_line(const std::string& message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) < 0xa0) return false;
  }
  return true;
}

// Lines of such messages, tabs allowed, each with its line end.
inline bool printable_lines(const std::string& text) {
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    for (char& c : line) c = c == '\t' ? ' ' : c;
    if (!printable_line(line)) return false;
  }
  return start == text.size();
}

// No 8 bytes in a row of `secret` stand in `message`.
inline bool hides(const std::string& message, const std::string& secret) {
  return !testfiles::shows_part_of(message, secret);
}

// The secret the fuzzed replies may echo; the seeds hold it.
inline const std::string kSecret = "Fz9secretKEYfz9secretKEYfz9secre";

// What hides kSecret, as a run's secrets hide its keys.
inline const faceattr::Redactor& secrets() {
  static const faceattr::Redactor made = [] {
    faceattr::Redactor redactor;
    redactor.add(kSecret);
    return redactor;
  }();
  return made;
}

}  // namespace fuzzcheck
