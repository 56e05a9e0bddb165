#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace faceattr {
namespace {

TEST(Printable, KeepsTextAndUtf8ButNoControls) {
  EXPECT_EQ(printable("photo\x1b[2J\n.jpg", std::string::npos), "photo?[2J?.jpg");
  EXPECT_EQ(printable("\xe7\x85\xa7\xe7\x89\x87.jpg"), "\xe7\x85\xa7\xe7\x89\x87.jpg");  // a Chinese name
  // A character that steers the terminal is one '?'; a byte that is no
  // UTF-8 (a surrogate, an overlong form) one '?' of its own.
  EXPECT_EQ(printable("c1 \xc2\x9b control, bad \xc3 \xed\xa0\x80 \xc0\xaf"), "c1 ? control, bad ? ??? ??");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"del \x7f", "del ?"},
      {"first and last C1 \xc2\x80\xc2\x9f, then \xc2\xa0", "first and last C1 ??, then \xc2\xa0"},
      {"bidi \xe2\x80\xae \xe2\x81\xa7 \xe2\x80\x8f \xe2\x80\x8e \xd8\x9c \xe2\x80\xaa \xe2\x81\xa9 \xe2\x81\xa6",
       "bidi ? ? ? ? ? ? ? ?"},
      {"a stray continuation \x80, and four \x81\x80\x80\x80", "a stray continuation ?, and four ????"},
      {"not bidi \xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "not bidi \xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"overlong \xe0\x80\xaf \xf0\x80\x80\xaf", "overlong ??? ????"},
      {"past U+10FFFF \xf4\x90\x80\x80, at it \xf4\x8f\xbf\xbf", "past U+10FFFF ????, at it \xf4\x8f\xbf\xbf"},
      {"cut short \xe7\x85", "cut short ??"},
      {"an emoji \xf0\x9f\x98\x80, a lead past f4 \xf5\x80\x80\x80", "an emoji \xf0\x9f\x98\x80, a lead past f4 ????"},
      // The first and last character of each length, and the surrogates'
      // edges.
      {"\xc2\xa0 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbd \xf0\x90\x80\x80 \xed\x9f\xbf \xee\x80\x80",
       "\xc2\xa0 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbd \xf0\x90\x80\x80 \xed\x9f\xbf \xee\x80\x80"},
      {"surrogates \xed\xa0\x80 \xed\xbf\xbf", "surrogates ??? ???"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text, std::string::npos), shown) << shown;
  // A character cut short by the end of the text, though more of it stands
  // in the memory beyond.
  const std::string whole = "ab\xe7\x85\xa7";
  EXPECT_EQ(printable(std::string_view(whole).substr(0, 4), std::string::npos), "ab??");
  // Cut at a character's boundary.
  EXPECT_EQ(printable("ab\xe7\x85\xa7", 4), "ab...");
}

// ASCII's letters alone, from A to Z: the bytes beside them and those of
// UTF-8 characters stay as they are.
// A name is UTF-8 (and goes without its bytes in a batch's line) only
// where every character is in its shortest form, no surrogate, at most
// U+10FFFF, and none is cut short.
TEST(IsUtf8, TakesOnlyShortestFormsOfRealCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"photo.jpg", true},
      {"\xe7\x85\xa7\xe7\x89\x87.jpg", true},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},
      {"overlong slash \xc0\xaf", false},
      {"overlong slash \xe0\x80\xaf", false},
      {"overlong slash \xf0\x80\x80\xaf", false},
      {"overlong zero \xc0\x80", false},
      {"overlong \xc1\xbf", false},
      {"surrogate \xed\xa0\x80", false},
      {"past U+10FFFF \xf4\x90\x80\x80", false},
      {"a lead past f4 \xf5\x80\x80\x80", false},
      // A lead of the six-byte forms no longer in UTF-8 (read with its low
      // bits as a four-byte one's, U+100000 and U+10FFFF).
      {"a lead of six bytes \xfc\x80\x80\x80", false},
      {"a lead of six bytes \xfc\x8f\xbf\xbf", false},
      {"a stray continuation \x80", false},
      {"cut short \xe7\x85", false},
      {"latin-1 caf\xe9", false},
  };
  for (const auto& [name, utf8] : cases) EXPECT_EQ(is_utf8(name), utf8) << printable(name, std::string::npos);
}

TEST(AsciiLower, LowersAToZAlone) {
  EXPECT_EQ(ascii_lower("@AZ[`az{ Connection: CLOSE \xc3\x84"), "@az[`az{ connection: close \xc3\x84");
}

}  // namespace
}  // namespace faceattr
