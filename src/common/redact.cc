#include "common/redact.h"

#include <algorithm>
#include <unordered_set>

namespace faceattr {
namespace {

constexpr std::size_t kGram = 8;
constexpr std::string_view kHidden = "********";

}  // namespace

void Redactor::add(std::string_view secret) {
  if (!secret.empty()) secrets_.emplace_back(secret);
}

std::string Redactor::hide(std::string_view text) const {
  // Every piece of a secret that is to be hidden, grouped by length: the
  // secret's 8-byte pieces, or a short secret whole.
  std::vector<std::unordered_set<std::string_view>> pieces(kGram + 1);
  for (const std::string& secret : secrets_) {
    const std::size_t gram = std::min(kGram, secret.size());
    for (std::size_t at = 0; at + gram <= secret.size(); ++at) pieces[gram].insert(std::string_view(secret).substr(at, gram));
  }
  std::vector<bool> hidden(text.size(), false);
  for (std::size_t gram = 1; gram <= kGram; ++gram) {
    if (pieces[gram].empty()) continue;
    for (std::size_t at = 0; at + gram <= text.size(); ++at) {
      if (pieces[gram].contains(text.substr(at, gram))) std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), gram, true);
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
