// The secret key and the token: never shown, not in what replies echo nor
// in the verbose lines, and our own words never mangled by hiding them.
#include <algorithm>
#include <chrono>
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

TEST_F(Secrets, ADetectionRefusalThatEchoesTheTokenIsQuotedWithoutIt) {
  const std::string token = "24.f0e1d2c3b4a5968778695a4b3c2d1e0f";
  server_.reply(kTokenPath, Reply{.body = R"({"access_token":")" + token + R"("})"});
  server_.reply(kDetectPath, Reply{.status = 502, .body = "<p>upstream refused access_token=" + token + "</p>"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.err,
            "faceattr: the detection reply (HTTP 502) is not JSON: <p>upstream refused access_token=********</p>\n");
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
}

}  // namespace
}  // namespace e2e
