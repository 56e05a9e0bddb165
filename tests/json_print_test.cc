#include "service/json_print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/handles.h"

namespace faceattr {
namespace {

// Where cJSON would print each number back as it was written, the prints
// are cJSON's own, byte for byte, formatted and compact.
TEST(PrintJson, LaysOutAsCjsonDoes) {
  const std::vector<std::string> documents = {
      "{}",
      "[]",
      "null",
      "-12",
      R"("a \"quoted\" \\ line\n\ttab\r\b\f\u0001 caf\u00e9 /")",
      R"({"a":1,"b":[true,false,null],"c":{"d":{},"e":[]},"f":[{"g":2},{"h":[3,[4]]},{}],"i":"j"})",
      R"([[],[{}],{"k":[{"l":{"m":0.5}}]}])",
      R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,"face_list":[{"age":25,"beauty":71.5}]}})",
      // Escapes on the edges of UTF-8's lengths and of the surrogate pairs,
      // in either case, in a name and a value.
      R"({"\u00e9\u07ff\u0800\uffff":"\ud800\udc00 \udbff\udfff \uD834\uDD1E \u00E9\u00e9 \u0041"})",
  };
  const Redactor none;
  for (const std::string& text : documents) {
    const JsonDoc doc(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(doc) << text;
    const JsonText formatted(cJSON_Print(doc.get()));
    const JsonText compact(cJSON_PrintUnformatted(doc.get()));
    EXPECT_EQ(print_json(doc.get(), doc.get(), text, Layout::kFormatted, none), formatted.get()) << text;
    EXPECT_EQ(print_json(doc.get(), doc.get(), text, Layout::kCompact, none), compact.get()) << text;
  }
}

// A member alone has its own numbers, wherever it stands in the document.
TEST(PrintJson, PrintsAMemberWithItsOwnNumbers) {
  const std::string text = R"({"a":1,"b":[2,"3 4",{"c":-5e1}],"error_code":12345678901234567890,"d":6})";
  const JsonDoc doc(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(doc);
  const Redactor none;
  EXPECT_EQ(print_json(doc.get(), cJSON_GetObjectItem(doc.get(), "error_code"), text, Layout::kCompact, none),
            "12345678901234567890");
  EXPECT_EQ(print_json(doc.get(), cJSON_GetObjectItem(doc.get(), "b"), text, Layout::kCompact, none),
            R"([2,"3 4",{"c":-5e1}])");
  EXPECT_EQ(print_json(doc.get(), cJSON_GetObjectItem(doc.get(), "d"), text, Layout::kCompact, none), "6");
  // A member deep inside, with more after what holds it.
  const std::string nested = R"({"a":{"b":7.50},"c":8})";
  const JsonDoc deep(cJSON_Parse(nested.c_str()));
  ASSERT_TRUE(deep);
  EXPECT_EQ(print_json(deep.get(), cJSON_GetObjectItem(cJSON_GetObjectItem(deep.get(), "a"), "b"), nested,
                       Layout::kCompact, none),
            "7.50");
  // And its own strings, after an array's (whose items have no names).
  const std::string texts = R"({"a":["x","y"],"s":"after\u0000all"})";
  const JsonDoc strings(cJSON_Parse(texts.c_str()));
  ASSERT_TRUE(strings);
  EXPECT_EQ(print_json(strings.get(), cJSON_GetObjectItem(strings.get(), "s"), texts, Layout::kCompact, none),
            R"("after\u0000all")");
}

// Strings are their whole text in the source: a zero byte and what
// follows it too, in names and values; the first C1 control as its escape.
TEST(PrintJson, PrintsStringsWholeAsTheSourceHasThem) {
  const std::string text = R"({"a\u0000b":"c\u0000d","e":"\u0080"})";
  const JsonDoc doc(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(doc);
  const Redactor none;
  EXPECT_EQ(print_json(doc.get(), doc.get(), text, Layout::kCompact, none), R"({"a\u0000b":"c\u0000d","e":"\u0080"})");
  EXPECT_EQ(string_as_sent(doc.get(), cJSON_GetObjectItem(doc.get(), "a"), text), std::string("c\0d", 3));
}

// A print handed out block by block stops at the first block the sink
// refuses: a later one that it would take makes no hole in what it shows.
TEST(WriteJson, StopsAtTheFirstBlockTheSinkRefuses) {
  std::string text = "[";
  while (text.size() < (std::size_t{200} << 10)) text += "12345,";
  text += "0]";
  const JsonDoc doc(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(doc);
  const Redactor none;
  int calls = 0;
  const bool written = write_json(doc.get(), text, none, [&](std::string_view) { return ++calls > 1; });
  EXPECT_FALSE(written);
  EXPECT_EQ(calls, 1);
  // (Taken, the same print goes in several blocks.)
  calls = 0;
  EXPECT_TRUE(write_json(doc.get(), text, none, [&](std::string_view) { return ++calls > 0; }));
  EXPECT_GT(calls, 1);
}

// A \u escape after one that is no high surrogate is a character of its
// own; a surrogate pair is one.
TEST(PrintJson, PairsOnlyAHighSurrogateWithTheEscapeAfterIt) {
  const std::string text = R"({"s":"\ue000\u0041","t":"\ud83d\ude00"})";
  const JsonDoc doc(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(doc);
  const Redactor none;
  EXPECT_EQ(string_as_sent(doc.get(), cJSON_GetObjectItem(doc.get(), "s"), text),
            "\xee\x80\x80"
            "A");
  EXPECT_EQ(string_as_sent(doc.get(), cJSON_GetObjectItem(doc.get(), "t"), text), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace faceattr
