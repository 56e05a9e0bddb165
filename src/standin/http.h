// The stand-in's reading of HTTP/1.1 request heads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "standin/standin.h"

namespace standin {

// The request line and header fields of a head, without its blank line.
Request parse_head(const std::string& head);

// A Content-Length value: digits only, no sign, nothing else.
std::optional<std::size_t> length_value(const std::string& text);

// Whether a request's Connection header holds the close option: that
// request is the connection's last.
bool asks_to_close(const Request& request);

}  // namespace standin
