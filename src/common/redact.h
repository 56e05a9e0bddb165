// Hides secrets in texts from outside before any of them is shown, in every
// form a text can carry them: as they are, percent-encoded, and JSON-escaped
// (inside strings, member names and numbers alike).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace faceattr {

class Redactor {
 public:
  // Adds a text to hide; an empty one is passed over.
  void add(std::string_view secret);
  // `text` with each run of bytes that stands in a secret, 8 bytes long or
  // more (a secret shorter than that: whole), shown as "********". So no 8
  // bytes in a row of a secret survive, even of one that `text` quotes only
  // in part. A run counts in the text as it stands and with its %XX and JSON
  // escapes (\uXXXX, \", \n, ...) read as what they stand for. Stops once
  // more than `limit` bytes are made, at a character's start, for a caller
  // that shows no more than that.
  std::string hide(std::string_view text, std::size_t limit = std::string_view::npos) const;
  // The bytes of `text` that hide() would hide.
  std::vector<bool> marks(std::string_view text) const;
  // The same secrets less those shorter than 8 bytes: for the reply on
  // standard output, where hiding every letter of a short one would leave
  // nothing of the reply to read, and for the writers of both streams,
  // which must leave the program's own words whole.
  Redactor long_secrets_only() const;
  bool empty() const;

 private:
  static constexpr std::size_t kPiece = 8;
  // Marks in `hidden` the bytes of `text` that stand in a piece; `origin`,
  // where given, maps each byte of `text` to the span of the text it was
  // decoded from.
  void mark_pieces(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>* origin,
                   std::vector<bool>& hidden) const;
  // The pieces to hide, by length: every 8 bytes in a row of each secret,
  // or a shorter secret whole, each packed into one number.
  std::array<std::unordered_set<std::uint64_t>, kPiece + 1> pieces_;
};

// Hides secrets in a text that is written as it is made: what could still
// be the start of a secret's form is held back until it is known not to be.
class RedactingStream {
 public:
  // `out` takes what may be shown; false from it stops the stream.
  RedactingStream(const Redactor& secrets, std::function<bool(std::string_view)> out)
      : secrets_(secrets), out_(std::move(out)) {}
  bool write(std::string_view bytes);
  // Writes what is held back.
  bool finish();

 private:
  // The longest text one piece of a secret can take in any form: 8 bytes,
  // each as a \uXXXX escape.
  static constexpr std::size_t kHold = 64;
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  bool emit(std::size_t count);

  const Redactor& secrets_;
  std::function<bool(std::string_view)> out_;
  std::string held_;
  std::vector<bool> held_marks_;  // marks already known for the start of held_
  bool hiding_ = false;           // the last byte written was hidden
};

}  // namespace faceattr
