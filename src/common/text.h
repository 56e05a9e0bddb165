// Texts from outside, made fit to quote in a one-line message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace faceattr {

// `text` with every byte outside printable ASCII shown as '?', cut after
// `limit` characters with "...".
std::string printable(std::string_view text, std::size_t limit = 100);

}  // namespace faceattr
