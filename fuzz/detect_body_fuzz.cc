#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "common/handles.h"
#include "service/detect_body.h"

// Whatever the tool wrote, the body is JSON whose image member holds it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // a C string cannot hold it
  const std::string body(faceattr::detect_body(text).view());
  FUZZ_CHECK(body.size() == faceattr::escaped_length(text) + 94);
  faceattr::JsonDoc doc(cJSON_Parse(body.c_str()));
  FUZZ_CHECK(doc != nullptr);
  const cJSON* image = cJSON_GetObjectItemCaseSensitive(doc.get(), "image");
  FUZZ_CHECK(cJSON_IsString(image) && text == image->valuestring);
  faceattr::JsonText printed(cJSON_Print(doc.get()));
  FUZZ_CHECK(printed && body == printed.get());
  return 0;
}
