#include "common/redact.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace faceattr
