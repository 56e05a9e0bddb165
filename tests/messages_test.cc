#include "common/messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/unique_fd.h"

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

// Each line, the progress line too, is one write: what another process
// writes to the same terminal never lands inside it. (A socket of packets
// keeps each write apart.)
TEST(Messages, EachLineIsOneWrite) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  std::fflush(stderr);
  const UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(writer.get(), STDERR_FILENO);
  message_line("one");
  library_line("curl: two");
  progress_line("3/4 images, 0 failed");
  clear_progress_line();
  std::fflush(stderr);
  ::dup2(saved.get(), STDERR_FILENO);
  writer.reset();
  std::vector<std::string> writes;
  std::string packet(256, '\0');
  for (ssize_t n; (n = ::recv(reader.get(), packet.data(), packet.size(), 0)) > 0;) writes.emplace_back(packet, 0, n);
  EXPECT_EQ(writes, (std::vector<std::string>{"faceattr: one\n", "curl: two\n",
                                              "\rfaceattr: 3/4 images, 0 failed\x1b[K", "\r\x1b[K"}));
}

}  // namespace
}  // namespace faceattr
