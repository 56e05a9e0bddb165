#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "common/handles.h"
#include "service/detect_body.h"

// Whatever the tool wrote, the body that goes on the wire (streamed from the
// side file in pieces of any size, rewound at any point, as libcurl may ask
// for it) is the reference body for that text, and the reference body is
// JSON whose image member holds the text, laid out as cJSON prints it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t pieces_seed = input.ConsumeIntegral<std::uint8_t>();
  const std::uint16_t rewind_at = input.ConsumeIntegral<std::uint16_t>();
  const std::string text = input.ConsumeRemainingBytesAsString();

  const faceattr::Body reference = faceattr::whole_body(text);
  FUZZ_CHECK(reference.size() == faceattr::escaped_length(text) + 94);
  if (text.find('\0') == std::string::npos) {  // a C string cannot hold it
    const std::string body(reference.view());
    faceattr::JsonDoc doc(cJSON_Parse(body.c_str()));
    FUZZ_CHECK(doc != nullptr);
    const cJSON* image = cJSON_GetObjectItemCaseSensitive(doc.get(), "image");
    FUZZ_CHECK(cJSON_IsString(image) && text == image->valuestring);
    faceattr::JsonText printed(cJSON_Print(doc.get()));
    FUZZ_CHECK(printed && body == printed.get());
  }

  // The side file, in memory.
  faceattr::SideFile side{"side file", faceattr::UniqueFd(::memfd_create("side", MFD_CLOEXEC)), text.size()};
  FUZZ_CHECK(side.fd.valid());
  FUZZ_CHECK(::write(side.fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  auto job = faceattr::Base64Job::of_file(std::move(side));
  FUZZ_CHECK(job.ok());
  auto stream = faceattr::BodyStream::open(faceattr::EncodedImage{&*job, text.size(), faceattr::escaped_length(text)});
  FUZZ_CHECK(stream.ok());
  FUZZ_CHECK(stream->size() == reference.size());
  std::string streamed;
  std::string buffer;
  bool rewound = false;
  for (std::size_t round = 0;; ++round) {
    // Pieces of 1 byte to 64 KiB, a different size each round.
    const std::size_t piece = 1 + (static_cast<std::size_t>(pieces_seed) * 2654435761u * (round + 1)) % (64 << 10);
    buffer.resize(piece);
    auto given = stream->read(buffer.data(), buffer.size());
    FUZZ_CHECK(given.ok());
    if (*given == 0) break;
    FUZZ_CHECK(*given <= piece);
    streamed.append(buffer, 0, *given);
    FUZZ_CHECK(streamed.size() <= reference.size());
    if (!rewound && streamed.size() >= rewind_at) {
      FUZZ_CHECK(stream->rewind().ok());
      streamed.clear();
      rewound = true;
    }
  }
  FUZZ_CHECK(streamed == reference.view());
  return 0;
}
