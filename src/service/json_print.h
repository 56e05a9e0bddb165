// A reply printed back as JSON for standard output: laid out as cJSON lays
// it out, but with every number as the service wrote it (a log id of 19
// digits stays whole; cJSON would print it from a double), nothing in it
// that could steer a terminal, and no secret.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/redact.h"

namespace faceattr {

// `item`, part of `doc` (or `doc` itself), which was parsed from `source`,
// as cJSON_Print (`formatted`) or cJSON_PrintUnformatted prints it, except
// that:
// - each number is its text in `source`, as it was sent;
// - in strings and member names, DEL, the C1 controls (U+0080 to U+009F)
//   and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to
//   U+202E, U+2066 to U+2069) are written as \uXXXX escapes, the same JSON
//   value, and a byte that is not UTF-8 as \ufffd;
// - each string and member name is its whole text in `source` (cJSON's
//   own copy ends at a "\u0000", which is written as that escape);
// - what stands in a string of `secrets` is hidden as Redactor::hide does,
//   and a number that holds one is written as the string "********".
// cJSON's two layouts: formatted (a member a line, tabs) and compact.
enum class Layout { kFormatted, kCompact };
std::string print_json(const cJSON* doc, const cJSON* item, std::string_view source, Layout layout,
                       const Redactor& secrets);

// Appends `text` as the inside of a JSON string, written as print_json
// writes strings: the characters that steer terminals as \uXXXX escapes, a
// byte that is not UTF-8 as \ufffd.
void append_json_text(std::string& out, std::string_view text);

// Takes the print a block at a time; false: stop.
using JsonSink = std::function<bool(std::string_view)>;
// The formatted print of `doc` as print_json makes it, written to `sink`
// as it is made, so that it never stands whole in memory; false when the
// sink refused a block.
bool write_json(const cJSON* doc, std::string_view source, const Redactor& secrets, const JsonSink& sink);

// The text of the string `item`, part of `doc`, as `source` has it: all of
// it, where cJSON's own copy ends at a "\u0000".
std::string string_as_sent(const cJSON* doc, const cJSON* item, std::string_view source);

// The same for every string of `doc` at once, found in one pass: for the
// table, which shows many.
class SentStrings {
 public:
  SentStrings(const cJSON* doc, std::string_view source);
  // The text of the string `item` (cJSON_IsString).
  std::string_view text(const cJSON* item) const;

 private:
  // The strings whose text cJSON cut short, at a "\u0000".
  std::unordered_map<const cJSON*, std::string> cut_;
};

}  // namespace faceattr
