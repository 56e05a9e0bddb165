#include "common/messages.h"

#include <cstdio>

namespace faceattr {

void message_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void progress_line(std::string_view text) {
  // Back to the line's start, the text, then the rest of the old line wiped.
  std::fputc('\r', stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputs("\033[K", stderr);
  std::fflush(stderr);
}

void clear_progress_line() { std::fputs("\r\033[K", stderr); }

}  // namespace faceattr
