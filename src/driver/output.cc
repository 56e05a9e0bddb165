#include "driver/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/face_table.h"
#include "service/json_print.h"

namespace faceattr {
namespace {

// The reply as `output` shows it, to `out` as it is made.
bool write_reply(const DetectionReply& reply, Output output, const JsonSink& out) {
  const cJSON* doc = reply.doc.get();
  if (output == Output::kTable) {
    if (auto table = face_table(doc, reply.source.c_str(), reply.shown_secrets)) return out(*table);
  }
  // cJSON read the reply up to its first zero byte.
  const std::string_view source = reply.source.c_str();
  if (output == Output::kData) return out("data:") && write_json(doc, source, reply.shown_secrets, out) && out("\n");
  return out(print_json(doc, doc, source, Layout::kCompact, reply.shown_secrets) + "\n");
}

// The same, every byte through the redaction of the reply's secrets.
bool write_shown(const DetectionReply& reply, Output output, const JsonSink& out) {
  RedactingStream redacted(reply.shown_secrets, out);
  // finish() is skipped once a write has failed.
  return write_reply(reply, output, [&](std::string_view bytes) { return redacted.write(bytes); }) && redacted.finish();
}

}  // namespace

std::string shown_reply(const DetectionReply& reply, Output output) {
  std::string shown;
  write_shown(reply, output, [&](std::string_view bytes) {
    shown += bytes;
    return true;
  });
  return shown;
}

Expected<Done> print_reply(const DetectionReply& reply, Output output) {
  int error = 0;
  // fwrite may only fill stdio's buffer, so a full disk can first show at the flush.
  const bool written = write_shown(reply, output,
                                   [&](std::string_view bytes) {
                                     if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size())
                                       return true;
                                     // Kept at once, as later calls may change errno; still 0
                                     // below, it means the flush failed.
                                     error = errno;
                                     return false;
                                   }) &&
                       std::fflush(stdout) == 0;
  if (written) return Done{};
  return fail(ExitStatus::kOutput,
              std::string("cannot write to standard output: ") + std::strerror(error != 0 ? error : errno));
}

}  // namespace faceattr
