#include "common/redact.h"

#include <algorithm>
#include <vector>

namespace faceattr {
namespace {

constexpr std::string_view kHidden = "********";

}  // namespace

void Redactor::add(std::string_view secret) {
  const std::size_t length = std::min(kPiece, secret.size());
  for (std::size_t at = 0; length > 0 && at + length <= secret.size(); ++at) {
    pieces_[length].emplace(secret.substr(at, length));
  }
}

std::string Redactor::hide(std::string_view text) const {
  std::vector<bool> hidden(text.size(), false);
  for (std::size_t length = 1; length <= kPiece; ++length) {
    if (pieces_[length].empty()) continue;
    for (std::size_t at = 0; at + length <= text.size(); ++at) {
      if (pieces_[length].contains(std::string(text.substr(at, length)))) {
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), length, true);
      }
    }
  }
  std::string shown;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!hidden[at]) {
      shown += text[at];
    } else if (at == 0 || !hidden[at - 1]) {
      shown += kHidden;
    }
  }
  return shown;
}

}  // namespace faceattr
