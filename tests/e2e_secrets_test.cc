// The secret key and the token: never shown, not in what replies echo nor
// in the verbose lines, and our own words never mangled by hiding them.
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Secrets = FaceAttr;

// A refusal that echoes the secret key, whole, in part or percent-encoded,
// never shows 8 bytes of it in a row (the fixture checks every run).
TEST_F(Secrets, RepliesThatEchoTheSecretAreQuotedWithoutIt) {
  const std::string odd_secret = "odd+/=SecretKeyWithSigns0123456";
  const std::string percent_secret = "p%41ss%2Fw0rd-SecretKey-0123456";
  const std::string percent_query = "p%2541ss%252Fw0rd-SecretKey-0123456";
  struct Case {
    const char* name;
    std::string secret;
    Reply token_reply;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"OAuth reason cut inside the secret", kSecret,
       Reply{.status = 401,
             .body = R"({"error":"invalid_client","error_description":")" + std::string(60, '.') +
                     " client_secret=" + kSecret + R"("})"},
       "faceattr: no access token (HTTP 401): invalid_client: " + std::string(60, '.') + " client_secret=********\n"},
      {"not JSON, part of the secret", kSecret,
       Reply{.status = 403, .body = "denied: " + std::string(kSecret).substr(4, 20) + "...\n"},
       "faceattr: no access token: the token reply (HTTP 403) is not JSON: denied: ********...\n"},
      {"raw echo of a secret with signs", odd_secret,
       Reply{.status = 400, .body = "bad secret " + odd_secret + " given"},
       "faceattr: no access token: the token reply (HTTP 400) is not JSON: bad secret ******** given\n"},
      {"percent-encoded echo", odd_secret,
       Reply{.status = 400, .body = "bad query client_secret=odd%2B%2F%3DSecretKeyWithSigns0123456&x"},
       "faceattr: no access token: the token reply (HTTP 400) is not JSON: bad query client_secret=********&x\n"},
      // A secret that holds '%' is escaped as "%25": a piece of the query
      // cut inside such an escape shows none of its bytes.
      {"a piece of the query of a secret with '%'", percent_secret,
       Reply{.status = 400, .body = "bad query client_secret=" + percent_query.substr(2) + "&x"},
       "faceattr: no access token: the token reply (HTTP 400) is not JSON: bad query client_secret=********&x\n"},
  };
  for (const Case& c : cases) {
    server_.reply(kTokenPath, c.token_reply);
    auto env = service_env();
    env["FACEATTR_CLIENT_SECRET"] = c.secret;
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, 7) << c.name;  // the keys were refused
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_FALSE(shows_part_of(result.err, c.secret)) << c.name;
  }
}

// Whatever form a reply echoes the secret in, as a number, JSON-escaped in
// a value or a member's name, or percent-encoded, no output and no message
// shows 8 bytes of it in a row; a number that held it is printed as the
// string "********", so that the print stays JSON.
TEST_F(Secrets, EveryFormOfTheSecretIsHiddenInEveryOutputAndMessage) {
  const std::string digits = "12345678901234567890";
  const auto escaped = [](const std::string& text) {
    std::string out;
    char escape[8];
    for (const char c : text) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string secret;
    std::string detect_body;
    std::string data;  // what the default output shows
  };
  const std::vector<Case> cases = {
      {"a number", digits, R"({"error_msg":"SUCCESS","x":)" + digits + "}",
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"x\":\t\"********\"\n}\n"},
      {"a number within a longer one", digits, R"({"error_msg":"SUCCESS","x":-99)" + digits + "e3}",
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"x\":\t\"-99********e3\"\n}\n"},
      {"JSON-escaped in a value", kSecret, R"({"error_msg":"SUCCESS","x":")" + escaped(kSecret) + R"("})",
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"x\":\t\"********\"\n}\n"},
      {"JSON-escaped in a name", kSecret, R"({"error_msg":"SUCCESS",")" + escaped(kSecret) + R"(":1})",
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"********\":\t1\n}\n"},
  };
  for (const Case& c : cases) {
    auto env = service_env();
    env["FACEATTR_CLIENT_SECRET"] = c.secret;
    server_.reply(kDetectPath, Reply{.body = c.detect_body});
    for (const char* output : {"data", "json", "table"}) {
      env["FACEATTR_OUTPUT"] = output;
      const runner::Result result = run({"cat.jpg"}, env);
      EXPECT_EQ(result.exit_status, 0) << c.name << " as " << output << ": " << result.err;
      EXPECT_FALSE(shows_part_of(result.out, c.secret)) << c.name << " as " << output << ": " << result.out;
      if (std::string(output) == "data") EXPECT_EQ(result.out, c.data) << c.name;
      // The json output (and the table, which shows it for a reply with no
      // faces) is still JSON: the number became a string.
      if (std::string(output) != "data") {
        const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> parsed(cJSON_Parse(result.out.c_str()), cJSON_Delete);
        EXPECT_TRUE(parsed != nullptr) << c.name << " as " << output << ": " << result.out;
      }
    }
  }
  // Quoted in a message: JSON-escaped, percent-encoded with escapes mixed
  // in, a reply that is not JSON.
  server_.reply(kDetectPath, standin::Server::default_detect_reply());
  for (const std::string& quoted :
       {escaped(kSecret), escaped(std::string(kSecret).substr(0, 10)) + std::string(kSecret).substr(10)}) {
    server_.reply(kTokenPath, Reply{.status = 401, .body = "refused: client_secret=" + quoted + " is wrong"});
    const runner::Result result = run_image();
    EXPECT_EQ(result.exit_status, 7);
    EXPECT_EQ(result.err,
              "faceattr: no access token: the token reply (HTTP 401) is not JSON: refused: "
              "client_secret=******** is wrong\n");
  }
}

TEST_F(Secrets, ADetectionRefusalThatEchoesTheTokenIsQuotedWithoutIt) {
  // The token as it came, and a token with '%' quoted from its URL (as
  // "%25") from inside an escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"24.f0e1d2c3b4a5968778695a4b3c2d1e0f", "24.f0e1d2c3b4a5968778695a4b3c2d1e0f"},
      {"24.p%41ss%2Fw0rd-f0e1d2c3b4a59687", "2541ss%252Fw0rd-f0e1d2c3b4a59687"},
  };
  for (const auto& [token, quoted] : cases) {
    server_.reply(kTokenPath, Reply{.body = R"({"access_token":")" + token + R"("})"});
    server_.reply(kDetectPath, Reply{.status = 502, .body = "<p>upstream refused access_token=" + quoted + "</p>"});
    const runner::Result result = run_image();
    EXPECT_EQ(result.exit_status, 5) << token;
    EXPECT_EQ(result.err,
              "faceattr: the detection reply (HTTP 502) is not JSON: <p>upstream refused access_token=********</p>\n")
        << token;
  }
}

// An image's name that holds the secret key, missing or empty, is quoted
// without it in a single run as in a batch: the secret is hidden before
// the first message.
TEST_F(Secrets, AnImageNamedWithTheSecretIsQuotedWithoutIt) {
  write_file(dir_ / (std::string("empty-") + kSecret + ".jpg"), "");
  struct Case {
    std::string image;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::string("missing-") + kSecret + ".jpg",
       "faceattr: cannot read image missing-********.jpg: No such file or directory\n"},
      {std::string("empty-") + kSecret + ".jpg", "faceattr: image empty-********.jpg is empty\n"},
  };
  for (const Case& c : cases) {
    const runner::Result result = run_image(c.image);
    EXPECT_EQ(result.exit_status, 3) << c.image;
    EXPECT_EQ(result.err, c.err);
  }
  // (A batch's line: Batch.ANameThatHoldsTheSecretHasNoBase64OfIt.)
}

// Only what can carry a secret is searched for it: a one-letter secret
// leaves the program's own words alone.
TEST_F(Secrets, OurOwnWordsAreNeverMangledByTheSecretsText) {
  server_.reply(kTokenPath, Reply{.status = 500, .body = "oops"});
  server_.reply(kDetectPath, Reply{.body = R"({"error_code":1,"error_msg":"no"})"});
  for (const char* secret : {"b", "y", "e", "a"}) {
    auto env = service_env();
    env["FACEATTR_CLIENT_SECRET"] = secret;
    const runner::Result result = runner::run(options_for({"cat.jpg"}, env));
    EXPECT_EQ(result.exit_status, 4) << secret;
    EXPECT_EQ(result.err,
              "faceattr: no access token: the token reply (HTTP 500) is not JSON: oops\n"
              "faceattr: the service refused the request (HTTP 200): error 1: no\n")
        << secret;
  }
  const runner::Result failing = runner::run(options_for({"cat.jpg"}, env_with_tool("#!/bin/sh\nexit 1\n")));
  EXPECT_EQ(failing.err,
            "faceattr: no access token: the token reply (HTTP 500) is not JSON: oops\n"
            "faceattr: base64 failed on cat.jpg (exit status 1)\n");
}

TEST_F(Secrets, VerboseModeDescribesEachRequestWithoutSecrets) {
  auto env = service_env();
  env["FACEATTR_VERBOSE"] = "1";
  // The detection reply comes after 300 ms: the line says so.
  Reply slow = standin::Server::default_detect_reply();
  slow.delay = std::chrono::milliseconds(300);
  server_.reply(kDetectPath, slow);
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  const std::string base = server_.base_url();
  const std::regex expected("faceattr: GET " + base +
                            "/oauth/2\\.0/token\\?grant_type=client_credentials&client_id=" + kClientId +
                            "&client_secret=\\*{8}: HTTP 200, [0-9]+\\.[0-9]{3} s\n"
                            "faceattr: POST " +
                            base + "/rest/2\\.0/face/v3/detect\\?access_token=\\*{8}: HTTP 200, [0-9]+\\.[0-9]{3} s\n");
  EXPECT_TRUE(std::regex_match(result.err, expected)) << result.err;
  EXPECT_EQ(result.err.find("24.test-token"), std::string::npos);
  const auto last = result.err.rfind("HTTP 200, ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_GE(std::stod(result.err.substr(last + 10)), 0.3) << result.err;
}

}  // namespace
}  // namespace e2e
