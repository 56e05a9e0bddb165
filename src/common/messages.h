// The only writer of standard error: every line the program itself shows
// there goes through these, so that where messages go and how they end is
// decided once. (The base64 tool writes there in its own words.)
#pragma once

#include <string_view>

namespace faceattr {

// A whole line: a failure, a warning or a verbose line, given without its
// line end. Lines that come ready-made from elsewhere (libcurl's failure
// line) pass as they are.
void message_line(std::string_view line);

// The self-updating progress line: drawn over itself on a terminal, then
// cleared before anything else is written.
void progress_line(std::string_view text);
void clear_progress_line();
// The same from a signal handler (async-signal-safe), where the line is
// shown: the shell's "Terminated" then starts a line of its own.
void clear_progress_line_on_signal();

}  // namespace faceattr
