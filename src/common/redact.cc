#include "common/redact.h"

#include <algorithm>
#include <cstring>

namespace faceattr {
namespace {

constexpr std::string_view kHidden = "********";

// Up to 8 bytes as one number.
std::uint64_t packed(std::string_view bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

}  // namespace

void Redactor::add(std::string_view secret) {
  const std::size_t length = std::min(kPiece, secret.size());
  for (std::size_t at = 0; length > 0 && at + length <= secret.size(); ++at) {
    pieces_[length].insert(packed(secret.substr(at, length)));
  }
}

std::string Redactor::hide(std::string_view text, std::size_t limit) const {
  std::string shown;
  std::size_t hidden_until = 0;  // bytes before this are part of a secret
  bool previous_hidden = false;
  for (std::size_t at = 0; at < text.size() && shown.size() <= limit; ++at) {
    // Whether a byte is hidden depends only on the pieces that start at or
    // before it.
    for (std::size_t length = 1; length <= kPiece; ++length) {
      if (!pieces_[length].empty() && at + length <= text.size() &&
          pieces_[length].contains(packed(text.substr(at, length)))) {
        hidden_until = std::max(hidden_until, at + length);
      }
    }
    const bool hidden = at < hidden_until;
    if (!hidden) {
      shown += text[at];
    } else if (!previous_hidden) {
      shown += kHidden;
    }
    previous_hidden = hidden;
  }
  return shown;
}

Redactor Redactor::long_secrets_only() const {
  Redactor only;
  only.pieces_[kPiece] = pieces_[kPiece];
  return only;
}

}  // namespace faceattr
