// Hides secrets in texts from outside before any of them is quoted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace faceattr {

class Redactor {
 public:
  // Adds a text to hide; an empty one is passed over.
  void add(std::string_view secret);
  // `text` with each run of bytes that stands in a secret, 8 bytes long or
  // more (a secret shorter than that: whole), shown as "********". So no 8
  // bytes in a row of a secret survive, even of one that `text` quotes only
  // in part. Stops once more than `limit` bytes are made, for a caller that
  // shows no more than that.
  std::string hide(std::string_view text, std::size_t limit = std::string_view::npos) const;
  // The same secrets less those shorter than 8 bytes: for the reply on
  // standard output, where hiding every letter of a short one would leave
  // nothing of the reply to read.
  Redactor long_secrets_only() const;

 private:
  static constexpr std::size_t kPiece = 8;
  // The pieces to hide, by length: every 8 bytes in a row of each secret,
  // or a shorter secret whole, each packed into one number.
  std::array<std::unordered_set<std::uint64_t>, kPiece + 1> pieces_;
};

}  // namespace faceattr
