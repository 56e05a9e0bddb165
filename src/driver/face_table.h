// The detection reply as a table for people: one row a face.
#pragma once

#include <cjson/cJSON.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/redact.h"

namespace faceattr {

// The faces of a detection result, as aligned columns under a header line:
//
//   FACE  TYPE        GENDER       AGE  BEAUTY  EMOTION     BOX (left,top width x height)
//   1     human 0.99  female 0.98  28   72.35   happy 0.91  118,96 204x198
//
// with the service's confidence beside each attribute where it gives one,
// "-" for what a face lacks or holds in an unexpected form, and texts from
// the reply shown printably and without `secrets`. "no face found" when the result lists none.
// Nothing when `reply` is not a detection result (no "result" object with
// a "face_list" array, or a null result with no faces).
// Texts are shown whole, as `source`, which `reply` was parsed from, has
// them.
std::optional<std::string> face_table(const cJSON* reply, std::string_view source, const Redactor& secrets);

}  // namespace faceattr
