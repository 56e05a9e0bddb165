#include "common/messages.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/redact.h"

namespace faceattr {
namespace {

// Whether the progress line stands on the terminal, for a signal handler to
// clear it.
std::atomic<bool> g_progress_shown{false};

constexpr char kClearLine[] = "\r\033[K";

// What the program's own lines begin with.
constexpr std::string_view kName = "faceattr: ";

// Held while a line is hidden of the secrets and written, or the secrets
// change (a batch adds its renewed token while its jobs write).
std::mutex g_lines;

// What every line is cleared of: all the secrets, and those of 8 bytes or
// more, which alone the lines are searched for.
Redactor& all_secrets() {
  static Redactor secrets;
  return secrets;
}
Redactor& line_secrets() {
  static Redactor secrets;
  return secrets;
}

// Each line goes in one write, so that what another process writes to the
// same terminal (standard output piped through a pager or tee) never lands
// inside it.
void write_whole(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void write_line(std::string_view prefix, std::string_view line) {
  std::string shown(prefix);
  shown += line_secrets().hide(line);
  shown += '\n';
  write_whole(shown);
}

}  // namespace

void hide_in_messages(std::string_view secret) {
  const std::lock_guard lock(g_lines);
  all_secrets().add(secret);
  line_secrets() = all_secrets().long_secrets_only();
}

std::string hidden_from_messages(std::string_view text) {
  const std::lock_guard lock(g_lines);
  return line_secrets().hide(text);
}

void message_line(std::string_view text) {
  const std::lock_guard lock(g_lines);
  write_line(kName, text);
}

void library_line(std::string_view line) {
  const std::lock_guard lock(g_lines);
  write_line({}, line);
}

// (Standard error is unbuffered, and a write of it is whole: the progress
// line shows secrets of no one, so needs no lock of the lines.)
void progress_line(std::string_view text) {
  // Back to the line's start, the text, then the rest of the old line wiped.
  std::string line = "\r";
  line += kName;
  line += text;
  line += "\033[K";
  write_whole(line);
  g_progress_shown.store(true);
}

void clear_progress_line() {
  write_whole(kClearLine);
  g_progress_shown.store(false);
}

void clear_progress_line_on_signal() {
  if (g_progress_shown.load()) (void)!::write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
}

}  // namespace faceattr
