#include "driver/output.h"

#include "driver/face_table.h"
#include "service/json_print.h"

namespace faceattr {

std::string shown_reply(const DetectionReply& reply, Output output) {
  const cJSON* doc = reply.doc.get();
  if (output == Output::kTable) {
    if (auto table = face_table(doc, reply.shown_secrets)) return std::move(*table);
  }
  // cJSON read the reply up to its first zero byte.
  const std::string_view source = reply.source.c_str();
  std::string shown = print_json(doc, doc, source, output == Output::kData, reply.shown_secrets) + "\n";
  if (output == Output::kData) shown.insert(0, "data:");
  return shown;
}

}  // namespace faceattr
