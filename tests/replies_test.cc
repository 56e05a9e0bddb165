#include "service/replies.h"

#include <gtest/gtest.h>

namespace faceattr {
namespace {

using namespace std::string_literals;

TEST(ExtractToken, TakesTheFirstMemberMatchingRegardlessOfCaseWithEscapesDecoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"access_token":"24.abc"})", "24.abc"},
      {R"(  {"Access_Token":"first","access_token":"second"})", "first"},
      {R"({"access_token":"a\"b\\c\u00e9\/"})", "a\"b\\c\xc3\xa9/"},
      {R"({"access_token":"tok"} trailing text {)", "tok"},
      {"{\"access_token\":\"tok\"}\0{\"access_token\":\"hidden\"}"s, "tok"},
      {R"({"nested":{"access_token":"no"},"access_token":"yes"})", "yes"},
      {R"({"access_token":""})", ""},
      {"{\"access_token\":\"" + std::string(5000, 'T') + "\"}", std::string(5000, 'T')},
  };
  for (const auto& [reply, token] : cases) {
    auto extracted = extract_token(reply, 200);
    ASSERT_TRUE(extracted.ok()) << reply << ": " << extracted.error().message;
    EXPECT_EQ(*extracted, token);
  }
}

TEST(ExtractToken, ExplainsWhyThereIsNoToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"invalid_client","error_description":"unknown client id"})",
       "faceattr: no access token (HTTP 401): invalid_client: unknown client id"},
      {R"({"error_description":"line one\nline two"})", "faceattr: no access token (HTTP 401): line one"},
      {R"({"access_token":null})", "faceattr: no access token (HTTP 401): the reply has no \"access_token\" text"},
      {R"("access_token")", "faceattr: no access token (HTTP 401): the reply has no \"access_token\" text"},
      {"", "faceattr: no access token: the token reply (HTTP 401) is empty"},
      // Parsing stops at a zero byte; the message still shows what came.
      {"\0{\"access_token\":\"x\"}"s,
       "faceattr: no access token: the token reply (HTTP 401) is not JSON: ?{\"access_token\":\"x\"}"},
      {"Unauthorized\r\n", "faceattr: no access token: the token reply (HTTP 401) is not JSON: Unauthorized"},
  };
  for (const auto& [reply, message] : cases) {
    auto extracted = extract_token(reply, 401);
    ASSERT_FALSE(extracted.ok()) << reply;
    EXPECT_EQ(extracted.error().status, ExitStatus::kTransfer);
    EXPECT_EQ(extracted.error().message, message);
  }
}

TEST(ReadDetectionReply, PrintsTheDocumentAndLooksForSuccessAnywhere) {
  struct Case {
    std::string reply;
    std::string printed;
    bool success;
  };
  const std::vector<Case> cases = {
      {R"({"error_msg":"SUCCESS","list":[1,"a",{"b":[]}]})",
       "{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"list\":\t[1, \"a\", {\n\t\t\t\"b\":\t[]\n\t\t}]\n}", true},
      {R"({"SUCCESS":false})", "{\n\t\"SUCCESS\":\tfalse\n}", true},
      {R"({"error_msg":"success"})", "{\n\t\"error_msg\":\t\"success\"\n}", false},
      {"[\"SUCCESS\"] junk", "[\"SUCCESS\"]", true},
      {"{\"a\":1}\0{\"error_msg\":\"SUCCESS\"}"s, "{\n\t\"a\":\t1\n}", false},
  };
  for (const Case& c : cases) {
    auto reply = read_detection_reply(c.reply, 200);
    ASSERT_TRUE(reply.ok()) << c.reply;
    EXPECT_EQ(reply->printed, c.printed);
    EXPECT_EQ(reply->success, c.success) << c.reply;
  }
}

TEST(ReadDetectionReply, RefusesWhatIsNotJsonQuotingItsStart) {
  auto reply = read_detection_reply("\n  <html>" + std::string(200, 'x') + "\n<body>", 503);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().status, ExitStatus::kReply);
  EXPECT_EQ(reply.error().message,
            "faceattr: the detection reply (HTTP 503) is not JSON: <html>" + std::string(94, 'x') + "...");
}

TEST(Excerpt, KeepsOnePrintableLine) {
  EXPECT_EQ(excerpt("  \r\n\tab\x01\xff" "c\rrest"), "ab??c");
  EXPECT_EQ(excerpt(" \n "), "");
}

}  // namespace
}  // namespace faceattr
