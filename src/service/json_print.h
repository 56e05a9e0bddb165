// A reply printed back as JSON for standard output: laid out as cJSON lays
// it out, but with every number as the service wrote it (a log id of 19
// digits stays whole; cJSON would print it from a double), nothing in it
// that could steer a terminal, and no secret.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <string_view>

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
// - what stands in a string of `secrets` is hidden as Redactor::hide does.
std::string print_json(const cJSON* doc, const cJSON* item, std::string_view source, bool formatted,
                       const Redactor& secrets);

}  // namespace faceattr
