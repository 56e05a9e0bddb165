#include "common/redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"

namespace faceattr {
namespace {

TEST(Redactor, HidesOnlyWhatItIsGiven) {
  Redactor none;
  EXPECT_EQ(none.hide("base64 failed"), "base64 failed");
  Redactor short_secret;
  short_secret.add("b");
  short_secret.add("");
  EXPECT_EQ(short_secret.hide("abc"), "a********c");
  // For the reply on standard output, only secrets of 8 bytes or more.
  short_secret.add("0123456789");
  const Redactor long_only = short_secret.long_secrets_only();
  EXPECT_EQ(long_only.hide("abc 0123456789 12345678"), "abc ******** ********");
}

// Every character of `text` as a \uXXXX escape (UTF-16, a pair of
// surrogates above U+FFFF), with upper- or lower-case hex digits.
std::string json_escaped(const std::u32string& text, bool upper) {
  std::string out;
  char escape[8];
  const auto unit = [&](unsigned value) {
    std::snprintf(escape, sizeof escape, upper ? "\\u%04X" : "\\u%04x", value);
    out += escape;
  };
  for (const char32_t c : text) {
    if (c < 0x10000) {
      unit(static_cast<unsigned>(c));
    } else {
      unit(0xd800 + ((static_cast<unsigned>(c) - 0x10000) >> 10));
      unit(0xdc00 + ((static_cast<unsigned>(c) - 0x10000) & 0x3ff));
    }
  }
  return out;
}

std::string percent_encoded(const std::string& text, bool upper) {
  std::string out;
  char escape[8];
  for (const char c : text) {
    std::snprintf(escape, sizeof escape, upper ? "%%%02X" : "%%%02x",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += escape;
  }
  return out;
}

// A secret is found in every form a reply can give it, each character in
// any of them, and only where it stands: what is around it, and escapes cut
// short, are left as they are.
TEST(Redactor, FindsTheSecretInEveryForm) {
  // Letters whose escapes end in the hex digits' edges (J 4a, O 4f, Z 5a,
  // _ 5f, j 6a, o 6f), a slash, and characters on the edges of UTF-8's
  // lengths and of the surrogate pairs.
  const std::u32string wide = U"JOZ_joz/\u0080\u07ff\u0800\uffff\U00010000\U0010ffff!";
  std::string secret;
  for (const char32_t c : wide) {
    char32_t code = c;
    if (code < 0x80) {
      secret += static_cast<char>(code);
    } else if (code < 0x800) {
      secret += {static_cast<char>(0xc0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3f))};
    } else if (code < 0x10000) {
      secret += {static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
                 static_cast<char>(0x80 | (code & 0x3f))};
    } else {
      secret += {static_cast<char>(0xf0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3f)),
                 static_cast<char>(0x80 | ((code >> 6) & 0x3f)), static_cast<char>(0x80 | (code & 0x3f))};
    }
  }
  Redactor secrets;
  secrets.add(secret);
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"as it is", "k=" + secret + ";", "k=********;"},
      {"JSON-escaped, lower case", "k=" + json_escaped(wide, false) + ";", "k=********;"},
      {"JSON-escaped, upper case", "k=" + json_escaped(wide, true) + ";", "k=********;"},
      {"percent-encoded, upper case", "k=" + percent_encoded(secret, true) + ";", "k=********;"},
      {"percent-encoded, lower case", "k=" + percent_encoded(secret, false) + ";", "k=********;"},
      {"the slash as \\/, the rest raw", "k=JOZ_joz\\/" + secret.substr(8) + ";", "k=********;"},
      {"the first 8 escaped, the rest raw", "k=" + json_escaped(wide.substr(0, 8), false) + secret.substr(8),
       "k=********"},
      {"escaped to the text's very end", "k=" + json_escaped(wide, true), "k=********"},
      {"percent-encoded to the text's very end", "k=" + percent_encoded(secret, true), "k=********"},
      {"8 characters of it, escaped", "k=" + json_escaped(wide.substr(2, 8), true) + ";", "k=********;"},
      {"7 characters of it, escaped", "k=" + json_escaped(wide.substr(0, 7), false) + ";",
       "k=" + json_escaped(wide.substr(0, 7), false) + ";"},
      {"a broken escape and a lone % at the end", "x \\u12 \\uZZZZ %4 %", "x \\u12 \\uZZZZ %4 %"},
      {"a high surrogate alone", "\\ud800x \\udbff", "\\ud800x \\udbff"},
  };
  for (const Case& c : cases) EXPECT_EQ(secrets.hide(c.text), c.shown) << c.name;
}

// A secret of 8 bytes is one piece: each of its bytes must be read right,
// whatever escape it comes in and wherever the escape stands, for it to be
// found; and what only looks like an escape is not read as one, so a text
// that is no form of the secret is shown as it is.
TEST(Redactor, ReadsEveryByteOfAnEscapedShortSecretRight) {
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string shown;
  };
  const std::string hidden = "********";
  const std::vector<Case> cases = {
      {"\\/ in the middle", "abc/defg", "abc\\/defg", hidden},
      {"%2F and %2f", "abc/defg", "abc%2Fdefg abc%2fdefg", hidden + " " + hidden},
      {"\\u002F and \\u002f", "abc/defg", "abc\\u002Fdefg abc\\u002fdefg", hidden + " " + hidden},
      {"every simple escape", "a\tb\"c\\d/", "a\\tb\\\"c\\\\d\\/", hidden},
      {"the control escapes", "\b\f\n\rwxyz", "\\b\\f\\n\\rwxyz", hidden},
      {"a surrogate pair, lower case",
       "ab\xf0\x9f\x98\x80"
       "cd",
       "ab\\ud83d\\ude00cd", hidden},
      {"a surrogate pair, upper case",
       "ab\xf0\x9f\x98\x80"
       "cd",
       "ab\\uD83D\\uDE00cd", hidden},
      {"four bytes percent-encoded",
       "ab\xf0\x9f\x98\x80"
       "cd",
       "ab%F0%9F%98%80cd", hidden},
      // Surrogates are paired only high then low; one alone stands for itself.
      {"a low surrogate after no high one",
       "ab\xed\xb0\x80"
       "cde",
       "a\\u0062\\udc00cde", hidden},
      {"a high surrogate before no low one",
       "a\xed\xa0\xbd\xee\x80\x80"
       "b",
       "a\\ud83d\\ue000b", hidden},
      {"two bytes from one \\u",
       "abc\xc3\xa9"
       "def",
       "abc\\u00e9def", hidden},
      {"three bytes from one \\u",
       "ab\xe2\x82\xac"
       "cde",
       "ab\\u20ACcde", hidden},
      {"an escape first in the text", "abc/defg", "%61bc/defg", hidden},
      {"a \\u escape first in the text", "abc/defg", "\\u0061bc/defg", hidden},
      {"an escape last in the text", "abc/defg", "abc/def%67", hidden},
      {"a \\u escape last in the text", "abc/defg", "abc/def\\u0067", hidden},
      // Not escapes: a letter past F, an escape cut short by the text's end.
      {"%6G is no escape", "abc/def`", "abc/def%6G", "abc/def%6G"},
      {"%G0 is no escape", "abc/def\x10", "abc/def%G0", "abc/def%G0"},
      {"%G1 is no escape", "abc/def\xf1", "abc/def%G1", "abc/def%G1"},
      {"%1G is no escape", "abc/def\x0f", "abc/def%1G", "abc/def%1G"},
      {"G is no hex digit", "abc/defp", "abc/def%6G", "abc/def%6G"},
      {"\\q is no escape", "abqcdefg", "ab\\qcdefg", "ab\\qcdefg"},
      {"\\u006G is no escape", "abc/def`", "abc/def\\u006G", "abc/def\\u006G"},
      {"\\u0G60 is no escape", "abc/def`", "abc/def\\u0G60", "abc/def\\u0G60"},
      {"a backslash last", "abc/def\\", "abc/def\\", hidden},
      // Only 0-9, a-f and A-F are hex digits, and only \u takes four.
      {"%3k is no escape", "abc/defD", "abc/def%3k", "abc/def%3k"},
      {"%4: is no escape", "abc/defC", "abc/def%4:", "abc/def%4:"},
      {"\\x0067 is no escape", "abc/defg", "abc/def\\x0067", "abc/def\\x0067"},
      {"a character above the high surrogates before a low one",
       "a\xee\x80\x80\xed\xb0\x80"
       "b",
       "a\\ue000\\udc00b", hidden},
      {"a high surrogate before a \\u below the low ones",
       "a\xed\xa0\xbd"
       "bcde",
       "a\\ud83d\\u0062cde", hidden},
  };
  for (const Case& c : cases) {
    Redactor secrets;
    secrets.add(c.secret);
    EXPECT_EQ(secrets.hide(c.text), c.shown) << c.name;
  }
}

// A text hidden up to a limit and cut there shows as the whole text cut
// there: hide() stops only where a character starts.
TEST(Redactor, ATextHiddenUpToALimitIsCutAsTheWholeOne) {
  Redactor secrets;
  secrets.add("SecKEYzyxwvutsrq");
  const auto times = [](const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += piece;
    return text;
  };
  for (const std::string& text : {"x" + times("\xc3\xa9", 20), "xy" + times("\xe2\x82\xac", 12),
                                  times("\xf0\x9f\x98\x80", 8) + "z", "SecKEYzyxwvutsrq" + times("\xc3\xa9", 8)}) {
    for (std::size_t limit = 1; limit < 24; ++limit) {
      EXPECT_EQ(printable(secrets.hide(text, limit), limit), printable(secrets.hide(text), limit))
          << text << " cut at " << limit;
    }
  }
}

// Written a piece at a time, however it is cut, the text shows as hide()
// shows it whole: what could be the start of a secret's form is held back
// until it is known, even across the stream's own blocks.
TEST(RedactingStream, ShowsWhatHideShowsHoweverTheTextComes) {
  const std::string secret = "SecKEYzyxwvutsrqponmlkjihgfedcba";
  Redactor secrets;
  secrets.add(secret);
  const std::string escaped = json_escaped(std::u32string(secret.begin(), secret.end()), false);
  const std::vector<std::string> texts = {
      "a " + escaped + " b " + secret + " c",
      // The escaped form across the stream's block edge, 64 KiB in.
      std::string((std::size_t{64} << 10) - 40, 'x') + escaped + std::string(100, 'y'),
      std::string((std::size_t{64} << 10) - 3, 'x') + secret + "z",
  };
  for (const std::string& text : texts) {
    const std::string whole = secrets.hide(text);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{48}, std::size_t{65536}, text.size()}) {
      std::string shown;
      RedactingStream stream(secrets, [&](std::string_view bytes) {
        shown += bytes;
        return true;
      });
      for (std::size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(stream.write(std::string_view(text).substr(at, piece)));
      }
      ASSERT_TRUE(stream.finish());
      EXPECT_EQ(shown, whole) << "pieces of " << piece << " of a text of " << text.size();
    }
  }
  // A writer that refuses stops the stream.
  RedactingStream refused(secrets, [](std::string_view) { return false; });
  EXPECT_FALSE(refused.write(std::string(std::size_t{200} << 10, 'x')));
}

}  // namespace
}  // namespace faceattr
