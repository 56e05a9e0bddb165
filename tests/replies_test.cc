/*
 * Checks how the raw body and HTTP status of a token or detection reply become a token, a
 * printable document, or an error with an exit status and a message. The tests run tables of
 * bodies through the readers and compare messages word for word, so a change of wording breaks
 * them. extract_token yields a token or fails; read_detection_reply fails when the body is not
 * JSON, and otherwise returns the document with an optional refusal beside it. That returned reply
 * is what shown_reply and refuses_token work on. The last test gives excerpt and both readers a
 * Redactor that holds secrets, to check that what they quote is masked.
 */
#include "service/replies.h"

#include <gtest/gtest.h>

#include "driver/output.h"

namespace faceattr {
namespace {

using namespace std::string_literals;

// Holds no secrets, so quoted text reaches the messages unmasked and the tables can spell it out
// in full.
const Redactor kNoSecrets;

// The search stays at the top level of the object, so a nested access_token is passed over. What
// follows the first JSON value is ignored, and a zero byte ends the text. An empty token still
// counts as found: the result is ok and holds "".
TEST(ExtractToken, TakesTheFirstMemberMatchingRegardlessOfCaseWithEscapesDecoded) {
  // Replies are std::string, not const char*, because one holds a zero byte; the s suffix keeps
  // the bytes after it, which a plain literal would lose on conversion.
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
    auto extracted = extract_token(reply, 200, kNoSecrets);
    // Must be an ASSERT: the next line dereferences the result, which holds no token after a
    // failure. The streamed error() is evaluated just when the assertion fails.
    ASSERT_TRUE(extracted.ok()) << reply << ": " << extracted.error().message;
    EXPECT_EQ(*extracted, token);
  }
}

// There are two shapes of message. A body that parses gives "no access token (HTTP n): reason",
// where the reason joins error and error_description with a colon, leaving out one that is not a
// string. An empty or unparsable body gives "no access token: the token reply (HTTP n) ..."
// instead.
TEST(ExtractToken, ExplainsWhyThereIsNoToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"invalid_client","error_description":"unknown client id"})",
       "no access token (HTTP 401): invalid_client: unknown client id"},
      {R"({"error_description":"line one\nline two"})", "no access token (HTTP 401): line one"},
      // A reason that is no text is none.
      {R"({"error":401,"error_description":"bad key"})", "no access token (HTTP 401): bad key"},
      {R"({"error":"invalid_client","error_description":["x"]})", "no access token (HTTP 401): invalid_client"},
      {R"({"access_token":null})", "no access token (HTTP 401): the reply has no \"access_token\" text"},
      {R"("access_token")", "no access token (HTTP 401): the reply has no \"access_token\" text"},
      {"", "no access token: the token reply (HTTP 401) is empty"},
      // Blanks alone show nothing: as good as empty.
      {" \r\n\t", "no access token: the token reply (HTTP 401) is empty"},
      // Parsing stops at a zero byte; the message still shows what came.
      {"\0{\"access_token\":\"x\"}"s,
       "no access token: the token reply (HTTP 401) is not JSON: ?{\"access_token\":\"x\"}"},
      {"Unauthorized\r\n", "no access token: the token reply (HTTP 401) is not JSON: Unauthorized"},
  };
  for (const auto& [reply, message] : cases) {
    auto extracted = extract_token(reply, 401, kNoSecrets);
    ASSERT_FALSE(extracted.ok()) << reply;
    EXPECT_EQ(extracted.error().status, ExitStatus::kWillFailAgain);
    EXPECT_EQ(extracted.error().message, message);
  }
  // What the status tells a script: refused keys fail again, a busy service
  // is worth a retry later, and the rest is a failed transfer.
  const std::vector<std::pair<long, ExitStatus>> statuses = {
      {400, ExitStatus::kWillFailAgain}, {403, ExitStatus::kWillFailAgain}, {499, ExitStatus::kWillFailAgain},
      {429, ExitStatus::kBusy},          {503, ExitStatus::kBusy},          {500, ExitStatus::kTransfer},
      {502, ExitStatus::kTransfer},      {399, ExitStatus::kTransfer},      {200, ExitStatus::kTransfer},
  };
  for (const auto& [http_status, status] : statuses) {
    // One body is JSON and the other is not, so both failure paths must map an HTTP status to the
    // same exit status.
    for (const std::string reply : {R"({"error":"x"})", "<html>"}) {
      auto extracted = extract_token(reply, http_status, kNoSecrets);
      ASSERT_FALSE(extracted.ok());
      EXPECT_EQ(extracted.error().status, status) << http_status << " " << reply;
    }
  }
}

// A refusal is not a failed read: the result is ok() in every row, the document is still there to
// print, and refused says why it does not count. With status 200, a row passes when the body is an
// object whose print contains "SUCCESS" in capitals and whose error_code, if there is one, is the
// number 0; the string "0" is refused.
TEST(ReadDetectionReply, PrintsTheDocumentAndJudgesItByItsPrintAndItsErrorCode) {
  // The same sixty ones in two spellings: the refusal quotes JSON without spaces, while the
  // printed document puts a space after each comma. The compact list is 1 + 59 * 2 = 119
  // characters, so with its opening bracket it passes the limit of 100, and the quote ends after
  // the fiftieth 1 with "..." added.
  std::string long_list = "1";
  std::string spaced_list = "1";
  for (int i = 0; i < 59; ++i) {
    long_list += ",1";
    spaced_list += ", 1";
  }
  struct Case {
    std::string reply;
    std::string printed;
    std::string refused;  // empty: a success
  };
  const std::vector<Case> cases = {
      {R"({"error_code":0,"error_msg":"SUCCESS","list":[1,"a",{"b":[]}]})",
       "{\n\t\"error_code\":\t0,\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"list\":\t[1, \"a\", "
       "{\n\t\t\t\"b\":\t[]\n\t\t}]\n}",
       ""},
      // Without an error_code, "SUCCESS" anywhere in the print will do.
      {R"({"SUCCESS":false})", "{\n\t\"SUCCESS\":\tfalse\n}", ""},
      {R"({"error_msg":"success"})", "{\n\t\"error_msg\":\t\"success\"\n}",
       "the detection reply (HTTP 200) does not report SUCCESS"},
      {"{\"a\":1}\0{\"error_msg\":\"SUCCESS\"}"s, "{\n\t\"a\":\t1\n}",
       "the detection reply (HTTP 200) does not report SUCCESS"},
      // "SUCCESS" in the print, yet the service says it failed.
      {R"({"error_code":4001,"error_msg":"image format UNSUCCESSFUL"})",
       "{\n\t\"error_code\":\t4001,\n\t\"error_msg\":\t\"image format UNSUCCESSFUL\"\n}",
       "the service refused the request (HTTP 200): error 4001: image format UNSUCCESSFUL"},
      {R"({"error_code":5000,"error_msg":"internal error","log_id":"SUCCESS-1"})",
       "{\n\t\"error_code\":\t5000,\n\t\"error_msg\":\t\"internal error\",\n\t\"log_id\":\t\"SUCCESS-1\"\n}",
       "the service refused the request (HTTP 200): error 5000: internal error"},
      {R"({"error_code":"0","error_msg":"SUCCESS"})", "{\n\t\"error_code\":\t\"0\",\n\t\"error_msg\":\t\"SUCCESS\"\n}",
       "the service refused the request (HTTP 200): error \"0\": SUCCESS"},
      {R"({"error_code":null,"log_id":"SUCCESS"})", "{\n\t\"error_code\":\tnull,\n\t\"log_id\":\t\"SUCCESS\"\n}",
       "the service refused the request (HTTP 200): error null"},
      {"[\"SUCCESS\"] junk", "[\"SUCCESS\"]", "the detection reply (HTTP 200) is not a JSON object"},
      // A message that is no text is quoted as its JSON; either is cut at
      // 100 characters.
      {R"({"error_code":4001,"error_msg":17})", "{\n\t\"error_code\":\t4001,\n\t\"error_msg\":\t17\n}",
       "the service refused the request (HTTP 200): error 4001: 17"},
      {R"({"error_code":[)" + long_list + R"(],"error_msg":"x"})",
       "{\n\t\"error_code\":\t[" + spaced_list + "],\n\t\"error_msg\":\t\"x\"\n}",
       "the service refused the request (HTTP 200): error " + ("[" + long_list).substr(0, 100) + "...: x"},
  };
  for (const Case& c : cases) {
    auto reply = read_detection_reply(c.reply, 200, kNoSecrets);
    ASSERT_TRUE(reply.ok()) << c.reply;
    // Checked for refused replies too: the document is shown whole even where the refusal's
    // message cuts its quote short.
    EXPECT_EQ(shown_reply(*reply, Output::kData), "data:" + c.printed + "\n");
    // Without this check, a refusal that went missing would slip past the if below, which skips
    // replies that have none.
    EXPECT_EQ(reply->refused.has_value(), !c.refused.empty()) << c.reply;
    if (reply->refused) {
      EXPECT_EQ(reply->refused->status, ExitStatus::kReply);
      EXPECT_EQ(reply->refused->message, c.refused);
    }
  }
}

// A print longer than the blocks it is written in is shown whole.
TEST(ReadDetectionReply, ShowsALongReplyWhole) {
  const std::string pad(300000, 'p');
  auto reply = read_detection_reply(R"({"error_msg":"SUCCESS","pad":")" + pad + R"("})", 200, kNoSecrets);
  ASSERT_TRUE(reply.ok());
  // Comparing the full text, closing brace included, catches a block that is lost, repeated or out
  // of order.
  EXPECT_EQ(shown_reply(*reply, Output::kData),
            "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"pad\":\t\"" + pad + "\"\n}\n");
}

// An error status is no success, even when the body says it is one.
TEST(ReadDetectionReply, AnythingButA2xxStatusIsRefused) {
  struct Case {
    long status;
    std::string reply;
    std::string refused;  // empty: a success
  };
  // Shared by several rows so that the status alone decides the outcome: 200, 204 and 299 pass,
  // while 199 and 500 do not.
  const std::string success = R"({"error_code":0,"error_msg":"SUCCESS"})";
  // The message starts with the status and adds the error code and error_msg where the body has
  // them; {"SUCCESS":1} has neither, so nothing follows. The array under status 300 is reported by
  // its status, not as "not a JSON object".
  const std::vector<Case> cases = {
      {200, success, ""},
      {204, success, ""},
      {299, success, ""},
      {500, success, "the service answered HTTP 500: error 0: SUCCESS"},
      {403, R"({"error_msg":"SUCCESS"})", "the service answered HTTP 403: SUCCESS"},
      {307, R"({"SUCCESS":1})", "the service answered HTTP 307"},
      {199, success, "the service answered HTTP 199: error 0: SUCCESS"},
      {300, R"(["SUCCESS"])", "the service answered HTTP 300"},
      {502, R"({"error_code":18,"error_msg":"Open api qps request limit reached"})",
       "the service answered HTTP 502: error 18: Open api qps request limit reached"},
      {429, R"({"error_code":18,"error_msg":"Open api qps request limit reached"})",
       "the service answered HTTP 429: error 18: Open api qps request limit reached"},
      {503, success, "the service answered HTTP 503: error 0: SUCCESS"},
  };
  for (const Case& c : cases) {
    auto reply = read_detection_reply(c.reply, c.status, kNoSecrets);
    ASSERT_TRUE(reply.ok()) << c.status;
    EXPECT_EQ(reply->refused.has_value(), !c.refused.empty()) << c.status;
    if (reply->refused) {
      // Just 429 and 503 count as busy here. Status 500 or 502 gives kReply, whereas extract_token
      // gives kTransfer for the same two.
      EXPECT_EQ(reply->refused->status, c.status == 429 || c.status == 503 ? ExitStatus::kBusy : ExitStatus::kReply)
          << c.status;
      EXPECT_EQ(reply->refused->message, c.refused);
    }
  }
}

// Here the read itself fails, so there is no document to show and the exit status sits on the
// error, not on refused.
TEST(ReadDetectionReply, RefusesWhatIsNotJsonQuotingItsStart) {
  auto reply = read_detection_reply("\n  <html>" + std::string(200, 'x') + "\n<body>", 502, kNoSecrets);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().status, ExitStatus::kReply);
  // The leading blanks are skipped and the quote ends with its line, so <body> is gone. The limit
  // of 100 characters is filled by the 6 of "<html>" and 94 of the 200 x's; the "..." comes on
  // top.
  EXPECT_EQ(reply.error().message, "the detection reply (HTTP 502) is not JSON: <html>" + std::string(94, 'x') + "...");
  // A title that never ends is no title.
  auto untitled = read_detection_reply("<html><title>no end", 502, kNoSecrets);
  ASSERT_FALSE(untitled.ok());
  EXPECT_EQ(untitled.error().message, "the detection reply (HTTP 502) is not JSON: <html><title>no end");
  // A busy front end's page is worth a retry later.
  auto busy = read_detection_reply("<html>busy</html>", 503, kNoSecrets);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().status, ExitStatus::kBusy);
}

// A refusal of the token is one with the code of a token invalid (110) or
// expired (111), a number: the batch takes a new token for it.
TEST(RefusesToken, TakesTheCodesOfATokenInvalidOrExpired) {
  struct Case {
    const char* body;
    long http_status;
    bool refuses;
  };
  // The row with "110" as a string pins that the code must be a number, even though the message is
  // the same as in the first row.
  const std::vector<Case> cases = {
      {R"({"error_code":110,"error_msg":"Access token invalid or no longer valid"})", 200, true},
      {R"({"error_code":111,"error_msg":"Access token expired"})", 200, true},
      {R"({"error_code":18,"error_msg":"Open api qps request limit reached"})", 200, false},
      {R"({"error_code":"110","error_msg":"Access token invalid or no longer valid"})", 200, false},
      {R"({"error_msg":"down for maintenance"})", 500, false},
  };
  for (const Case& c : cases) {
    auto read = read_detection_reply(c.body, c.http_status, kNoSecrets);
    ASSERT_TRUE(read.ok()) << c.body << ": " << read.error().message;
    // Every row is a refusal, so a false from refuses_token below means refused for another
    // reason, not accepted.
    ASSERT_TRUE(read->refused.has_value()) << c.body;
    EXPECT_EQ(refuses_token(*read), c.refuses) << c.body;
  }
}

// A title is used when the body starts as an HTML page, with a doctype or an html tag in either
// case. The title tag may carry attributes, and blanks around its text are trimmed.
TEST(ReadDetectionReply, NamesAnHtmlErrorPageByItsTitle) {
  // In the last row the title starts at byte 7 + 65536 = 65543, past the 65536 that are searched,
  // so the quote falls back to the first line, "<html>".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>",
       "502 Bad Gateway"},
      {"<!DOCTYPE html><HTML><HEAD><TITLE lang=en>\n  Service Unavailable\n</TITLE>", "Service Unavailable"},
      // No title, or an empty one: the first line, as for any reply.
      {"<html><body>Bad gateway</body></html>\nmore", "<html><body>Bad gateway</body></html>"},
      {"<html><title> </title>oops", "<html><title> </title>oops"},
      {"not html <title>x</title>", "not html <title>x</title>"},
      // The title is looked for in the page's first 64 KiB only.
      {"<html>\n" + std::string(std::size_t{64} << 10, ' ') + "<title>far</title>", "<html>"},
  };
  for (const auto& [reply, shown] : cases) {
    auto read = read_detection_reply(reply, 502, kNoSecrets);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "the detection reply (HTTP 502) is not JSON: " + shown) << reply;
  }
}

TEST(Excerpt, KeepsOnePrintableLine) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the c would become part of it. Leading blanks and line breaks are skipped, each unprintable
  // byte becomes one '?', and the \r ends the line.
  EXPECT_EQ(excerpt("  \r\n\tab\x01\xff"
                    "c\rrest",
                    kNoSecrets),
            "ab??c");
  EXPECT_EQ(excerpt(" \n ", kNoSecrets), "");
}

// Messages that quote a reply never show 8 bytes in a row of a secret,
// wherever the reply puts it and however the quote is cut.
TEST(Excerpt, HidesSecretsBeforeItIsCut) {
  const std::string secret = "Sk7fQ2mZp9Lw3Xc8Vb1Nh6Jt4Rd0Yg5E";
  Redactor secrets;
  secrets.add(secret);
  // One value, raw and percent-encoded. The two spellings share no run of 8 bytes, so the raw
  // entry could not match the encoded one, and each is added by itself.
  secrets.add("a+b/c=d%e");
  secrets.add("a%2Bb%2Fc%3Dd%25e");
  struct Case {
    std::string reply;
    std::string quoted;
  };
  // In the first row, 76 dots and the 14 bytes of "client_secret=" make 90, so cutting first would
  // leave 10 bytes of the secret in the quote. Masked first, the line is 90 + 8 = 98 bytes and
  // needs no cut. A piece of 20 bytes is masked, one of 7 is shown as it is, and two secrets back
  // to back become a single mask.
  const std::vector<Case> cases = {
      // The cut at 100 bytes would fall inside the secret.
      {std::string(76, '.') + "client_secret=" + secret, std::string(76, '.') + "client_secret=********"},
      {"no client " + secret.substr(0, 20) + " known", "no client ******** known"},
      {"key " + secret.substr(5, 7) + " shown", "key " + secret.substr(5, 7) + " shown"},
      {"echo client_secret=a%2Bb%2Fc%3Dd%25e&x", "echo client_secret=********&x"},
      {"twice " + secret + secret + "!", "twice ********!"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.reply, secrets), c.quoted) << c.reply;

  // The readers must hand their Redactor on to the quoting, for the token error here and for the
  // refusal inside a good read below.
  auto token = extract_token(R"({"error":"invalid_client","error_description":"bad )" + secret + R"("})", 401, secrets);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message, "no access token (HTTP 401): invalid_client: bad ********");
  auto detection =
      read_detection_reply(R"({"error_code":110,"error_msg":"token )" + secret + R"( invalid"})", 200, secrets);
  ASSERT_TRUE(detection.ok());
  ASSERT_TRUE(detection->refused.has_value());
  EXPECT_EQ(detection->refused->message,
            "the service refused the request (HTTP 200): error 110: token ******** invalid");
}

}  // namespace
}  // namespace faceattr
