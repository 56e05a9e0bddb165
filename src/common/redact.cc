#include "common/redact.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace faceattr {
namespace {

constexpr std::string_view kHidden = "********";

// Up to 8 bytes as one number.
std::uint64_t packed(std::string_view bytes) {
  // Zeroed first, so that the bytes a short piece leaves unset compare equal; more than 8 bytes
  // would overrun it.
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// `text` with its %XX and JSON escapes read as what they stand for, and for
// each byte made, the span of `text` it came from. What is no escape stands
// for itself.
std::string decoded(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& origin) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    std::size_t length = 1;
    if (c == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
      length = 3;
    } else if (c == '\\' && at + 1 < text.size()) {
      const char e = text[at + 1];
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      if (const auto simple = kFrom.find(e); simple != std::string_view::npos) {
        out += kTo[simple];
        length = 2;
      } else if (e == 'u' && hex4(text, at + 2) >= 0) {
        unsigned long code = static_cast<unsigned long>(hex4(text, at + 2));
        length = 6;
        const long low = text.substr(at + 6, 2) == "\\u" ? hex4(text, at + 8) : -1;
        if (code >= 0xd800 && code <= 0xdbff && low >= 0xdc00 && low <= 0xdfff) {
          code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<unsigned long>(low) - 0xdc00);
          length = 12;
        }
        append_utf8(out, static_cast<char32_t>(code));
      } else {
        // Just the backslash is taken; the next round reads the character after it by itself.
        out += c;
      }
    } else {
      out += c;
    }
    while (origin.size() < out.size()) origin.emplace_back(at, at + length);
    at += length;
  }
  return out;
}

}  // namespace

void Redactor::add(std::string_view secret) {
  // A secret of kPiece + 2 bytes gives three pieces, so any kPiece bytes in a row of it are found;
  // a shorter one is a single piece and is found only whole. An empty one adds nothing.
  const std::size_t length = std::min(kPiece, secret.size());
  for (std::size_t at = 0; length > 0 && at + length <= secret.size(); ++at) {
    pieces_[length].insert(packed(secret.substr(at, length)));
  }
}

bool Redactor::empty() const {
  return std::all_of(pieces_.begin(), pieces_.end(), [](const auto& pieces) { return pieces.empty(); });
}

void Redactor::mark_pieces(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>* origin,
                           std::vector<bool>& hidden) const {
  for (std::size_t length = 1; length <= kPiece; ++length) {
    if (pieces_[length].empty()) continue;
    for (std::size_t at = 0; at + length <= text.size(); ++at) {
      if (!pieces_[length].contains(packed(text.substr(at, length)))) continue;
      if (origin == nullptr) {
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                  hidden.begin() + static_cast<std::ptrdiff_t>(at + length), true);
        continue;
      }
      // From the start of the first byte's span to the end of the last one's, so escapes are
      // hidden whole: for the secret "Ab", "%41b" is marked from 0 to 4.
      const std::size_t from = (*origin)[at].first;
      const std::size_t to = (*origin)[at + length - 1].second;
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(from), hidden.begin() + static_cast<std::ptrdiff_t>(to),
                true);
    }
  }
}

std::vector<bool> Redactor::marks(std::string_view text) const {
  std::vector<bool> hidden(text.size(), false);
  if (empty()) return hidden;
  // The raw pass is needed too: a secret that itself contains "%41" would no longer match once
  // decoded. Both passes only set marks, so they add up.
  mark_pieces(text, nullptr, hidden);
  // Only a text with an escape in it reads otherwise.
  if (text.find_first_of("%\\") != std::string_view::npos) {
    std::vector<std::pair<std::size_t, std::size_t>> origin;
    const std::string plain = decoded(text, origin);
    mark_pieces(plain, &origin, hidden);
  }
  return hidden;
}

std::string Redactor::hide(std::string_view text, std::size_t limit) const {
  const std::vector<bool> hidden = marks(text);
  std::string shown;
  bool in_run = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Past the limit it stops where a character starts (at any byte but a
    // UTF-8 continuation), so that the caller's cut cuts none in two.
    if (shown.size() > limit && (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) break;
    if (!hidden[at]) {
      shown += text[at];
    } else if (!in_run) {
      shown += kHidden;
    }
    in_run = hidden[at];
  }
  return shown;
}

Redactor Redactor::long_secrets_only() const {
  Redactor only;
  // Pieces of kPiece bytes come only from secrets at least that long.
  only.pieces_[kPiece] = pieces_[kPiece];
  return only;
}

bool RedactingStream::write(std::string_view bytes) {
  // A block at a time, so that what is held and made stays small however
  // much comes at once.
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kBlock);
    held_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // The last kHold bytes stay, as a secret may begin there and go on in the next bytes.
    if (held_.size() >= kBlock && !emit(held_.size() - kHold)) return false;
  }
  return true;
}

bool RedactingStream::finish() { return emit(held_.size()); }

// Writes the first `count` held bytes: their marks are final, since every
// form of a piece that covers one lies within the held text.
bool RedactingStream::emit(std::size_t count) {
  std::vector<bool> hidden = secrets_.marks(held_);
  // A piece that ran across the last cut has lost its beginning, so its rest would not match
  // again; the marks kept from then still hide it.
  for (std::size_t at = 0; at < held_marks_.size(); ++at) hidden[at] = hidden[at] || held_marks_[at];
  std::string shown;
  shown.reserve(count);
  for (std::size_t at = 0; at < count; ++at) {
    if (!hidden[at]) {
      shown += held_[at];
    } else if (!hiding_) {
      shown += kHidden;
    }
    // Kept between calls, so that a hidden run across a cut shows one row of stars, not two.
    hiding_ = hidden[at];
  }
  held_.erase(0, count);
  held_marks_.assign(hidden.begin() + static_cast<std::ptrdiff_t>(count), hidden.end());
  // Nothing is left to write when the whole count continues a hidden run; that is a success.
  return shown.empty() || out_(shown);
}

}  // namespace faceattr
