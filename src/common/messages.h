// The only writer of standard error: every line the program itself shows
// there goes through these, so that where messages go and how they end is
// decided once. (The base64 tool writes there in its own words.)
#pragma once

#include <string>
#include <string_view>

namespace faceattr {

// Secrets that no line on standard error may show, in any form
// (Redactor's): every line passes them, whatever built it. Those under 8
// bytes are left to the quoting of what replies say, so that the
// program's own words stay whole.
void hide_in_messages(std::string_view secret);

// A text as the lines show it, cleared of those secrets: for a message
// that goes elsewhere (a batch's line on standard output).
std::string hidden_from_messages(std::string_view text);

// The lines may come from several threads at once: each is written whole.

// A line of the program's own: a failure, a warning or a verbose line,
// given without the program's name, which goes in front ("faceattr: "),
// or its line end.
void message_line(std::string_view text);

// A line in libcurl's own words and form ("curl_easy_perform() failed:
// ..."), shown as it is.
void library_line(std::string_view line);

// The self-updating progress line, with the program's name in front: drawn
// over itself on a terminal, then cleared before anything else is written.
void progress_line(std::string_view text);
void clear_progress_line();
// The same from a signal handler (async-signal-safe), where the line is
// shown: the shell's "Terminated" then starts a line of its own.
void clear_progress_line_on_signal();

}  // namespace faceattr
