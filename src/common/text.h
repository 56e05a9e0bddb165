// Texts from outside, made fit to quote in a one-line message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace faceattr {

// The length of the well-formed UTF-8 character at the start of `text`
// (no overlong form, no surrogate, nothing past U+10FFFF), with its code
// point in `code`; 0 where there is none.
std::size_t utf8_character(std::string_view text, char32_t& code);

// Whether all of `text` is well-formed UTF-8, as utf8_character reads it.
bool is_utf8(std::string_view text);

// Appends the UTF-8 form of `code` (as JSON's \u escapes name it, a pair of
// surrogates already joined) to `out`.
void append_utf8(std::string& out, char32_t code);

// Whether a terminal may take the character as an order rather than show
// it: the C0 controls, DEL, the C1 controls (U+0080 to U+009F, of which
// some terminals take U+009B as CSI) and the bidirectional controls, which
// reorder what follows them on the line.
bool steers_terminal(char32_t code);

// `text` with every byte that is neither printable ASCII nor part of a
// printable UTF-8 character shown as '?', so that it can neither end the
// line nor steer the terminal; cut after `limit` bytes with "...".
std::string printable(std::string_view text, std::size_t limit = 100);

// `text` without the spaces, tabs and carriage returns at its ends.
inline std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// `text` with its ASCII letters in lower case, whatever the locale: for
// HTTP's names and options and HTML's tags.
inline std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// A path as messages show it: printable, whole.
inline std::string shown_path(std::string_view path) { return printable(path, std::string_view::npos); }

}  // namespace faceattr
