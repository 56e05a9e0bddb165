// Many images in one run: one access token, a few transfers at once, each
// on a connection of its own that the next image reuses, and one line of
// JSON on standard output an image, in the order the images finish.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/status.h"
#include "driver/inputs.h"

namespace faceattr {

// What became of a batch whose images were all tried: how many succeeded,
// and how many failed with each status.
struct BatchResult {
  long succeeded = 0;
  std::map<ExitStatus, long> failed;
  // Passed over as done by earlier batches; none where no earlier lines
  // were given.
  std::optional<long> skipped;
};

// Sends each image as a single run sends it (its side file, its request's
// bytes, its checks), at most settings.jobs at once and, with a rate, no
// faster than it. A busy service (HTTP 429, 503) is tried again for that
// image after a growing pause, at least what its Retry-After asks; an
// image's token refused as invalid or expired takes a new token, once for
// the batch. Every image's line is written whole:
//   {"image":"a.jpg","status":0,"reply":{...}}
//   {"image":"b.jpg","status":3,"error":"..."}
// (a failure with the reply too where the service answered), and a name
// that is not UTF-8 its bytes too, as "image_base64". A failure of the
// whole batch, before any image, when standard output cannot be written or
// when the list of names cannot be read, is the value's failure. With no
// image to send, nothing is asked for.
Expected<BatchResult> run_batch(Inputs& inputs, Settings settings);

// The batch's summary line, as "600 images: 598 succeeded, 2 failed (1 with
// status 3, 1 with status 8)", and "; 400 skipped, done before" where
// earlier lines were given.
std::string batch_summary(const BatchResult& result);

// The seconds to wait before trying a busy image again for the `retry`th
// time (0, 1, 2): 1, 2, 4, or what the service asked where that is more;
// -1 once the retries are spent or the service asks more than 300 s.
long busy_pause(int retry, long retry_after);

}  // namespace faceattr
