#include "common/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace faceattr {
namespace {

// Every line on standard error passes the secrets it was told of, whoever
// built the line: those of 8 bytes or more, in any form, however many.
TEST(Messages, NoLineShowsASecretItWasToldOf) {
  hide_in_messages("FirstSecret-2024");
  hide_in_messages("abc");  // under 8 bytes: the program's own words stay whole
  hide_in_messages("SecondSecret-77");
  testing::internal::CaptureStderr();
  message_line("token FirstSecret-2024, escaped FirstSecret%2D2024, abc");
  library_line("curl: (6) SecondSecret-77.invalid");
  message_line("none here");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "faceattr: token ********, escaped ********, abc\n"
            "curl: (6) ********.invalid\n"
            "faceattr: none here\n");
}

}  // namespace
}  // namespace faceattr
