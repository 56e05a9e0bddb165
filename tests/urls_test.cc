/*
 * Pins how credentials go into request URLs and how such URLs are shown. token_url and detect_url
 * percent-encode each value they put in the query; redact_url takes a finished URL and masks by
 * key name, so it works on text already encoded.
 */
#include "service/urls.h"

#include <gtest/gtest.h>

namespace faceattr {
namespace {

TEST(Urls, LettersAndDigitsGoOnTheWireAsTheyAre) {
  EXPECT_EQ(token_url("https://h", "Id0123456789abcdefghijkl", "Sec0123456789abcdefghijklmnopqrs"),
            "https://h/oauth/2.0/token?grant_type=client_credentials&client_id=Id0123456789abcdefghijkl"
            "&client_secret=Sec0123456789abcdefghijklmnopqrs");
  EXPECT_EQ(detect_url("https://h:1", "24.abc-def_~"), "https://h:1/rest/2.0/face/v3/detect?access_token=24.abc-def_~");
}

TEST(Urls, NoValueCanAddAQueryKeyOrAFragment) {
  EXPECT_EQ(token_url("https://h", "a&grant_type=x", "b#frag"),
            "https://h/oauth/2.0/token?grant_type=client_credentials&client_id=a%26grant_type%3Dx"
            "&client_secret=b%23frag");
  // Escaping goes byte by byte: the two-byte é gives %C3%A9. The length 7 counts those bytes, the
  // newline and the percent sign.
  EXPECT_EQ(detect_url("https://h", std::string("t o\xc3\xa9\n%", 7)),
            "https://h/rest/2.0/face/v3/detect?access_token=t%20o%C3%A9%0A%25");
  const std::string long_token(5000, 'T');
  // A T needs no escape, so only the fixed part adds length: 9 for the host, 24 for the path, 14
  // for ?access_token=.
  EXPECT_EQ(detect_url("https://h", long_token).size(), 47 + long_token.size());
}

TEST(RedactUrl, HidesTheSecretAndTheTokenOnly) {
  // The escaped %26 does not end the secret, so the mask covers the t after it too.
  EXPECT_EQ(redact_url("https://h/oauth/2.0/token?grant_type=client_credentials&client_id=abc&client_secret=s3cr%26t"),
            "https://h/oauth/2.0/token?grant_type=client_credentials&client_id=abc&client_secret=********");
  EXPECT_EQ(redact_url("https://h/rest/2.0/face/v3/detect?access_token=24.tok"),
            "https://h/rest/2.0/face/v3/detect?access_token=********");
  EXPECT_EQ(redact_url("https://h/rest/2.0/face/v3/detect?access_token="),
            "https://h/rest/2.0/face/v3/detect?access_token=********");
  EXPECT_EQ(redact_url("https://h/p"), "https://h/p");
  // A key with no value has nothing to hide; one that only begins as a
  // secret's is no secret's.
  EXPECT_EQ(redact_url("https://h/p?access_token&client_secretary=x"), "https://h/p?access_token&client_secretary=x");
}

}  // namespace
}  // namespace faceattr
