#include "common/text.h"

namespace faceattr {

std::string printable(std::string_view text, std::size_t limit) {
  std::string shown;
  for (char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  if (text.size() > limit) shown += "...";
  return shown;
}

}  // namespace faceattr
