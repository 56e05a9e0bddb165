// The face-detection request: an HTTPS POST of the image's Base64 text in a
// JSON body, the access token in the query.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "common/messages.h"
#include "service/detect_body.h"
#include "service/face_service.h"
#include "service/transfer.h"
#include "service/urls.h"

namespace faceattr {
namespace {

// A body from this size on asks the server first whether it will take it
// ("Expect: 100-continue"), so that a refusal costs no upload and its status
// is shown. The question costs a round trip: over an 80 ms link at 20 Mbit/s,
// 4% of a run that sends 4 MiB, but 11% of one that sends 1 MiB. A server
// that never answers it gets the body after a short wait.
constexpr std::uint64_t kAskFirstFrom = std::uint64_t{4} << 20;
constexpr long kAnswerWaitMs = 300;

// Real replies are a few KiB. A reply of tiny values costs the parser about
// 40 times its size, so this keeps the whole run well under 64 MiB
// (about 36 MiB measured).
constexpr std::size_t kDetectionReplyLimit = std::size_t{512} << 10;

// The detection reply is collected whole, then judged and printed.
size_t faceMatch_callback(char* data, size_t size, size_t count, void* reply) {
  return static_cast<ReplyBuffer*>(reply)->take(data, size * count);
}

// The body as libcurl asks for it; a failure is kept to be reported in place
// of libcurl's "aborted by callback".
struct Upload {
  BodyStream& body;
  std::optional<Failure> failure;
};

size_t send_body(char* buffer, size_t size, size_t count, void* source) {
  auto& upload = *static_cast<Upload*>(source);
  auto given = upload.body.read(buffer, size * count);
  if (!given) {
    upload.failure = given.error();
    return CURL_READFUNC_ABORT;
  }
  return *given;
}

// Starts the body again, for a request that goes once more.
bool restart(Upload& upload) {
  if (auto rewound = upload.body.rewind(); !rewound) {
    upload.failure = rewound.error();
    return false;
  }
  return true;
}

// A request that libcurl sends again (on a new connection, when the shared
// one had been closed just as it began) starts its body again; whether it
// may go at all, RequestSends has decided.
int rewind_body(void* source, curl_off_t offset, int origin) {
  auto& upload = *static_cast<Upload*>(source);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return restart(upload) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// The request's header lines: its content type, and whether it asks first.
Expected<CurlList> header_list(bool ask_first) {
  CurlList headers(curl_slist_append(nullptr, "Content-Type:application/json;charset=UTF-8"));
  if (headers && !curl_slist_append(headers.get(), ask_first ? "Expect: 100-continue" : "Expect:")) headers.reset();
  if (!headers) return fail(ExitStatus::kTransfer, "cannot build the request's header list");
  return headers;
}

}  // namespace

Expected<SentDetection> send_faceMatch(const Session& session, const std::string& access_token,
                                       const EncodedImage& image, UploadProgress progress) {
  const std::string url = detect_url(session.settings().base_url, access_token);
  auto body = BodyStream::open(image);
  if (!body) return body.error();
  Upload upload{*body, std::nullopt};

  // The header lists, the body and the reply outlive the transfer handle.
  // A smaller body goes at once: an empty "Expect:" keeps libcurl from
  // asking.
  const bool ask_first = body->size() >= kAskFirstFrom;
  auto headers = header_list(ask_first);
  if (!headers) return headers.error();
  ReplyBuffer reply(kDetectionReplyLimit);
  reply.ends_at_417 = ask_first;
  RequestSends sends(session.connection_log());
  auto transfer = new_transfer(session);
  if (!transfer) return transfer.error();
  CURL* t = transfer->get();
  curl_easy_setopt(t, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t, CURLOPT_POST, 1L);
  curl_easy_setopt(t, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(t, CURLOPT_EXPECT_100_TIMEOUT_MS, kAnswerWaitMs);
  // The body is escaped from the side file as it is sent.
  curl_easy_setopt(t, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(t, CURLOPT_UPLOAD_BUFFERSIZE, 512L << 10);
  curl_easy_setopt(t, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(t, CURLOPT_READDATA, &upload);
  curl_easy_setopt(t, CURLOPT_SEEKFUNCTION, rewind_body);
  curl_easy_setopt(t, CURLOPT_SEEKDATA, &upload);
  curl_easy_setopt(t, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(t, CURLOPT_WRITEFUNCTION, faceMatch_callback);

  const bool on_terminal = progress == UploadProgress::kOnTerminal && ::isatty(STDERR_FILENO) == 1;
  const RequestInfo request{"detection request", "POST", url, "detection reply", on_terminal, body->size(), [&image] {
                              image.text->drop_old_text();
                            }};
  auto http_status = run_transfer(t, session, reply, request, sends);
  if (reply.got_417 && !upload.failure) {
    // The server will not take a body behind "Expect: 100-continue": once
    // more, without asking, as curl does.
    auto plain = header_list(false);
    if (!plain) return plain.error();
    curl_easy_setopt(t, CURLOPT_HTTPHEADER, plain->get());
    reply = ReplyBuffer(kDetectionReplyLimit);
    sends.resend_next();
    if (restart(upload)) http_status = run_transfer(t, session, reply, request, sends);
    headers = std::move(plain);
  }
  if (upload.failure) return *upload.failure;
  if (!http_status) return http_status.error();
  SentDetection sent{std::move(reply.bytes), *http_status, 0, session.redactor()};
  for (const std::string& form : {access_token, url_escape(access_token)}) {
    sent.secrets.add(form);
    hide_in_messages(form);
  }
  // libcurl reads Retry-After in both its forms, seconds and a date.
  curl_off_t retry_after = 0;
  curl_easy_getinfo(t, CURLINFO_RETRY_AFTER, &retry_after);
  sent.retry_after = static_cast<long>(retry_after);
  return sent;
}

Expected<DetectionReply> read_faceMatch(SentDetection sent) {
  auto read = read_detection_reply(std::move(sent.reply), sent.http_status, sent.secrets);
  Failure* busy = !read ? &read.error() : read->refused ? &*read->refused : nullptr;
  if (busy != nullptr && busy->status == ExitStatus::kBusy) busy->retry_after = sent.retry_after;
  return read;
}

Expected<DetectionReply> post_faceMatch(const Session& session, const std::string& access_token,
                                        const EncodedImage& image, UploadProgress progress) {
  auto sent = send_faceMatch(session, access_token, image, progress);
  if (!sent) return sent.error();
  return read_faceMatch(std::move(*sent));
}

}  // namespace faceattr
