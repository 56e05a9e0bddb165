/*
 * Checks the text table that face_table builds from a face detection reply, comparing whole
 * strings so that a change in padding, rounding or placeholders shows up. Reply literals go
 * through table_of, which parses them with cJSON and hands both the parsed tree and the raw text
 * to face_table. The cases move from well-formed faces to missing or mistyped fields, control
 * bytes, extreme numbers and wide characters, and end with replies that hold no face list. The
 * tests share no mutable state, so their order does not matter.
 */
#include "driver/face_table.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "common/handles.h"

namespace faceattr {
namespace {

std::optional<std::string> table_of(const std::string& reply) {
  const JsonDoc doc(cJSON_Parse(reply.c_str()));
  // A reply that does not parse is reported but does not stop the helper: gtest's ASSERT macros
  // return void, which a function with a result cannot use.
  EXPECT_TRUE(doc != nullptr) << reply;
  return face_table(doc.get(), reply, Redactor());
}

// face_token, rotation and face_probability are here although the expected row shows none of them.
constexpr char kOneFace[] =
    R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,"face_list":[{"face_token":"f1",)"
    R"("location":{"left":118.4,"top":96.2,"width":204,"height":198,"rotation":-3},"face_probability":1,)"
    R"("face_type":{"type":"human","probability":0.99},"gender":{"type":"female","probability":0.98},)"
    R"("age":28,"beauty":72.35,"emotion":{"type":"happy","probability":0.91}}]}})";

TEST(FaceTable, ShowsOneRowAFaceInAlignedColumns) {
  // A column is as wide as its widest cell or heading, plus two spaces: "human 0.99" takes 10, so
  // GENDER starts 12 after TYPE. The box drops its fractions (118.4 becomes 118), while beauty
  // keeps two decimals.
  EXPECT_EQ(table_of(kOneFace),
            "FACE  TYPE        GENDER       AGE  BEAUTY  EMOTION     BOX (left,top width x height)\n"
            "1     human 0.99  female 0.98  28   72.35   happy 0.91  118,96 204x198\n");
  // Whole ages and beauties stay bare (61, 100) and others get two decimals (7.5 becomes 7.50,
  // 9.126 becomes 9.13), but a probability of 1 is still written 1.00. The longer cells of one row
  // widen the column for both.
  EXPECT_EQ(
      table_of(
          R"({"result":{"face_num":2,"face_list":[)"
          R"({"location":{"left":10,"top":20,"width":30,"height":40},"face_type":{"type":"cartoon","probability":0.5},)"
          R"("gender":{"type":"male","probability":1},"age":7.5,"beauty":100,"emotion":{"type":"surprise","probability":0.333}},)"
          R"({"location":{"left":1,"top":2,"width":3,"height":4},"face_type":{"type":"human","probability":0.9},)"
          R"("gender":{"type":"female","probability":0.8},"age":61,"beauty":9.126,"emotion":{"type":"neutral","probability":0.7}}]}})"),
      "FACE  TYPE          GENDER       AGE   BEAUTY  EMOTION        BOX (left,top width x height)\n"
      "1     cartoon 0.50  male 1.00    7.50  100     surprise 0.33  10,20 30x40\n"
      "2     human 0.90    female 0.80  61    9.13    neutral 0.70   1,2 3x4\n");
}

TEST(FaceTable, ShowsADashForWhatAFaceLacksOrHoldsInAnOddForm) {
  // A bare string passes as a gender, but a quoted age does not pass as a number. One mistyped
  // side, the width "3", costs the whole box, and an empty face object still gets its numbered
  // row.
  EXPECT_EQ(table_of(R"({"result":{"face_list":[{"gender":"male","age":"28","beauty":null,"face_type":{"type":7},)"
                     R"("emotion":{"type":"calm"},"location":{"left":1,"top":2,"width":"3","height":4}},{}]}})"),
            "FACE  TYPE  GENDER  AGE  BEAUTY  EMOTION  BOX (left,top width x height)\n"
            "1     -     male    -    -       calm     -\n"
            "2     -     -       -    -       -        -\n");
  // A probability that is no number is left out; a box that is no object
  // is none, even with the four numbers.
  EXPECT_EQ(table_of(R"({"result":{"face_list":[{"emotion":{"type":"calm","probability":"high"},)"
                     R"("location":[{"left":1,"top":2,"width":3,"height":4}]}]}})"),
            "FACE  TYPE  GENDER  AGE  BEAUTY  EMOTION  BOX (left,top width x height)\n"
            "1     -     -       -    -       calm     -\n");
}

TEST(FaceTable, ShowsTextsFromTheReplyPrintably) {
  EXPECT_EQ(table_of(R"({"result":{"face_list":[{"gender":{"type":"f\u001b[2Jx","probability":0.5},)"
                     R"("emotion":{"type":"快乐","probability":0.5}}]}})"),
            "FACE  TYPE  GENDER       AGE  BEAUTY  EMOTION    BOX (left,top width x height)\n"
            "1     -     f?[2Jx 0.50  -    -       快乐 0.50  -\n");
}

// A box far out shows every digit of the number, rounded as a double holds
// it: never a cut or other digits. (std::to_chars writes the exact digits
// its own way.)
TEST(FaceTable, ShowsEveryDigitOfAHugeBox) {
  const auto exact = [](double value) {
    // Room for the longest value used, the 309 digits of 1e308, and for a minus sign.
    std::array<char, 400> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, 0);
    return std::string(digits.data(), end.ptr);
  };
  const auto table =
      table_of(R"({"result":{"face_list":[{"location":{"left":1e308,"top":-1e300,"width":2,"height":3}}]}})");
  ASSERT_TRUE(table);
  EXPECT_EQ(exact(1e308).size(), 309u);
  // The search starts at the line break before row 1, which leaves the heading out of the
  // comparison.
  EXPECT_EQ(table->substr(table->find("\n1 ")),
            "\n1     -     -       -    -       -        " + exact(1e308) + "," + exact(-1e300) + " 2x3\n");
}

// Numbers a double cannot hold, or on the edge of being shown whole, and a
// text longer than a cell.
TEST(FaceTable, ShowsOddNumbersAndLongTextsWithinTheirCells) {
  // 1e999 overflows to infinity on parsing and becomes a dash. 999999999999999 is still shown
  // whole, while 1e15 gets decimals. The 60 letters are cut to 40 plus "...", which makes the
  // column 43 wide.
  EXPECT_EQ(table_of(R"({"result":{"face_list":[{"age":1e999,"beauty":1e15,"gender":{"type":")" + std::string(60, 'g') +
                     R"("}},{"age":999999999999999,"beauty":-1e999}]}})"),
            "FACE  TYPE  GENDER                                       AGE              BEAUTY               EMOTION  "
            "BOX (left,top width x height)\n"
            "1     -     " +
                std::string(40, 'g') +
                "...  -                1000000000000000.00  -        -\n"
                "2     -     -                                            999999999999999  -                    -      "
                "  -\n");
  // Whole numbers of 16 digits and more get two decimals, below zero too.
  EXPECT_EQ(table_of(R"({"result":{"face_list":[{"age":-1e15}]}})"),
            "FACE  TYPE  GENDER  AGE                   BEAUTY  EMOTION  BOX (left,top width x height)\n"
            "1     -     -       -1000000000000000.00  -       -        -\n");
}

// A terminal gives East Asian wide characters two columns: each range's
// first and last character, and those just outside it.
TEST(FaceTable, CountsWideCharactersAsTwoColumns) {
  // Pairs of code point and expected columns. The codes start at 0x10FF and include no surrogates,
  // so the encoder below needs just the three-byte and four-byte forms of UTF-8; a smaller code
  // added here would be encoded wrongly.
  const std::vector<std::pair<char32_t, std::size_t>> cases = {
      {0x10FF, 1}, {0x1100, 2}, {0x115F, 2}, {0x1160, 1},  {0x2E7F, 1},  {0x2E80, 2},  {0x303E, 2},
      {0x303F, 1}, {0x3040, 2}, {0xA4CF, 2}, {0xA4D0, 1},  {0xABFF, 1},  {0xAC00, 2},  {0xD7A3, 2},
      {0xD7A4, 1}, {0xF8FF, 1}, {0xF900, 2}, {0xFAFF, 2},  {0xFB00, 1},  {0xFE2F, 1},  {0xFE30, 2},
      {0xFE4F, 2}, {0xFE50, 1}, {0xFEFE, 1}, {0xFF00, 2},  {0xFF60, 2},  {0xFF61, 1},  {0xFFDF, 1},
      {0xFFE0, 2}, {0xFFE6, 2}, {0xFFE7, 1}, {0x1FFFF, 1}, {0x20000, 2}, {0x3FFFD, 2}, {0x3FFFE, 1},
  };
  for (const auto& [code, columns] : cases) {
    std::string utf8;
    if (code < 0x10000) {
      // For example, 0x1100 becomes E1 84 80.
      utf8 = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
              static_cast<char>(0x80 | (code & 0x3F))};
    } else {
      // For example, 0x20000 becomes F0 A0 80 80.
      utf8 = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    }
    const auto table = table_of(R"({"result":{"face_list":[{"gender":")" + utf8 + R"("}]}})");
    ASSERT_TRUE(table.has_value());
    // GENDER is six columns wide; the cell is padded to it, then two more.
    const std::string row = table->substr(table->find('\n') + 1);
    // Padding follows columns, not bytes: a wide character is followed by 6 spaces, a narrow one
    // by 7. The cast is there because C++20 deletes the stream operator for char32_t.
    EXPECT_EQ(row, "1     -     " + utf8 + std::string(6 - columns + 2, ' ') + "-    -       -        -\n")
        << std::hex << static_cast<unsigned>(code);
  }
}

TEST(FaceTable, SaysSoWhenNoFaceWasFoundAndGivesNothingForOtherReplies) {
  // An empty face list is an answer in its own right and gives a line of text, not an empty
  // optional.
  EXPECT_EQ(table_of(R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":0,"face_list":[]}})"),
            "no face found\n");
  // All of these are valid JSON, so table_of's own check passes. They fail on shape: a null
  // result, no face_list, a face_list that is an object, and an array or a string at the top
  // level.
  for (const char* other :
       {R"({"error_code":222202,"error_msg":"pic not has face","result":null})", R"({"result":{"face_num":1}})",
        R"({"result":{"face_list":{}}})", R"([{"result":{}}])", R"("SUCCESS")"}) {
    EXPECT_EQ(table_of(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace faceattr
