/*
 * Takes a request head apart into method, target and fields, and gives the small readings that the
 * connection loop needs: field values by name, a strict length, the close option and the reason
 * phrase for a status. parse_head is lenient and does not refuse a malformed head; judging the
 * fields is left to its caller.
 */
#include "standin/http.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/text.h"

namespace standin {

// Whether a request's Connection header holds the close option: that
// request is the connection's last.
bool asks_to_close(const Request& request) {
  for (const std::string& value : request.header("Connection")) {
    for (std::string_view rest = value; !rest.empty();) {
      const std::string_view option = rest.substr(0, rest.find(','));
      // The min covers the last option, which no comma follows; "keep-alive, close" is taken as
      // two options, the second trimmed before it is compared.
      rest.remove_prefix(std::min(rest.size(), option.size() + 1));
      if (faceattr::ascii_lower(faceattr::trim(option)) == "close") return true;
    }
  }
  return false;
}

Request parse_head(const std::string& head) {
  Request request;
  request.head = head;
  std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // With no space in the line, sp1 + 1 wraps to 0, so method and target both become the whole line
  // and substr does not throw.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    // The head comes without its blank line, so its last field has no line end: it takes the rest
    // of the text and the loop stops after it.
    line_end = head.find("\r\n", start);
    const std::string field = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(field.substr(0, colon), value);
  }
  return request;
}

// A Content-Length value: digits only, no sign, nothing else.
std::optional<std::size_t> length_value(const std::string& text) {
  // Eighteen digits fit in 64 bits, so stoull below cannot overflow.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoull(text));
}

std::vector<std::string> Request::header(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    // Names match without regard to case, and repeated fields are returned in the order they came.
    if (faceattr::ascii_lower(key) == faceattr::ascii_lower(name)) values.push_back(value);
  }
  return values;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace standin
