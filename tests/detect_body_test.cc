#include "service/detect_body.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace faceattr {
namespace {

// What cJSON's formatted printer makes of the same object, as the service's
// other clients send it.
std::string cjson_body(const std::string& image) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(doc.get(), "image", image.c_str());
  cJSON_AddStringToObject(doc.get(), "image_type", "BASE64");
  cJSON_AddStringToObject(doc.get(), "face_field", "facetype,gender,age,beauty,emotion");
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(doc.get()), cJSON_free);
  return printed.get();
}

TEST(DetectBody, IsLaidOutAsCjsonPrintsItWithLineFeedsEscaped) {
  const std::string text = "QUJD\nREVG\n";
  const std::string body(detect_body(text).view());
  EXPECT_EQ(body,
            "{\n\t\"image\":\t\"QUJD\\nREVG\\n\",\n\t\"image_type\":\t\"BASE64\",\n"
            "\t\"face_field\":\t\"facetype,gender,age,beauty,emotion\"\n}");
  EXPECT_EQ(body, cjson_body(text));
}

TEST(DetectBody, HasLPlusKPlus94Bytes) {
  for (const std::string& text : {std::string(), std::string("\n"), std::string(76, 'A') + "\n" + std::string(10, '/'),
                                  std::string(100000, '+')}) {
    const auto k = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(detect_body(text).size(), text.size() + k + 94);
    EXPECT_EQ(detect_body(text).view(), cjson_body(text));
  }
}

TEST(DetectBody, EscapesWhatAToolOtherThanBase64MightWriteAsCjsonWould) {
  const std::string odd = "a\r\n\t\"\\\x01\x1f\x7f\xc3\xa9 /";
  EXPECT_EQ(detect_body(odd).view(), cjson_body(odd));
  EXPECT_EQ(escaped_length(odd), 28u);
  // Every byte that is escaped, and those beside them that are not, in
  // runs long enough for the blocks of sixteen compared at once, at every
  // offset.
  std::string every;
  for (int c = 1; c < 0x30; ++c) every += static_cast<char>(c);  // (cJSON ends a text at a zero byte)
  every += "\\]^_`az{|}~\x7f\x80\xff";
  for (std::size_t shift = 0; shift < 17; ++shift) {
    const std::string text = std::string(shift, 'A') + every + every + std::string(40, 'B') + "\n";
    const std::string body = cjson_body(text);
    EXPECT_EQ(detect_body(text).view(), body) << shift;
    EXPECT_EQ(kBodyHead.size() + escaped_length(text) + kBodyTail.size(), body.size()) << shift;
  }
  // More than 50 rounds of sixteen bytes, each with the longest escapes.
  const std::string controls(16 * 60, '\x01');
  EXPECT_EQ(escaped_length(controls), controls.size() * 6);
  EXPECT_EQ(detect_body(controls).view(), cjson_body(controls));
}

}  // namespace
}  // namespace faceattr
