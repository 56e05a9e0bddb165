// Texts from outside, made fit to quote in a one-line message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace faceattr {

// `text` with every byte that is neither printable ASCII nor part of a
// printable UTF-8 character shown as '?', so that it can neither end the
// line nor steer the terminal; cut after `limit` bytes with "...".
std::string printable(std::string_view text, std::size_t limit = 100);

// A path as messages show it: printable, whole.
inline std::string shown_path(std::string_view path) { return printable(path, std::string_view::npos); }

}  // namespace faceattr
