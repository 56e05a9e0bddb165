// What goes on the wire: both requests byte for byte, the body around the
// tool's line length, one connection, a request sent again, TLS and redirects.
#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Requests = FaceAttr;

TEST_F(Requests, SendsBothRequestsByteForByteAndPrintsTheReply) {
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(result.err, "");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(requests[0].head, "GET " + std::string(kTokenTarget) + " HTTP/1.1\r\n" + host + "\r\n" + user_agent_line() +
                                  "\r\nAccept: */*");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].head, "POST " + std::string(kDetectTarget) + " HTTP/1.1\r\n" + host + "\r\n" +
                                  user_agent_line() +
                                  "\r\nAccept: */*\r\nContent-Type:application/json;charset=UTF-8\r\n"
                                  "Content-Length: " +
                                  std::to_string(sizeof kExpectedBody - 1));
  EXPECT_EQ(requests[1].body, kExpectedBody);
  // The body the other tests expect of a larger image is built the same way.
  EXPECT_EQ(expected_body(kImageBase64), kExpectedBody);
  EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64);
}

TEST_F(Requests, RepliesDeliveredInPiecesAreTakenWhole) {
  Reply token = standin::Server::default_token_reply();
  token.pieces = {1, 20, 30};
  server_.reply(kTokenPath, token);
  Reply detect = standin::Server::default_detect_reply();
  detect.pieces = {5, 40, 2};
  server_.reply(kDetectPath, detect);

  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(requests_to(kDetectPath), std::vector<std::string>{kDetectTarget});
}

TEST_F(Requests, ValuesArePercentEncodedIntoTheUrls) {
  server_.reply(kTokenPath, Reply{.body = R"({"ACCESS_TOKEN":"a&b=c#d e\/\u00e9","access_token":"second"})"});
  auto env = service_env();
  env["FACEATTR_CLIENT_ID"] = "id+/?&#=";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(requests_to(kTokenPath),
            std::vector<std::string>{
                "/oauth/2.0/token?grant_type=client_credentials&client_id=id%2B%2F%3F%26%23%3D&client_secret=" +
                std::string(kSecret)});
  // The first member matching regardless of case wins, its escapes decoded.
  EXPECT_EQ(requests_to(kDetectPath),
            std::vector<std::string>{"/rest/2.0/face/v3/detect?access_token=a%26b%3Dc%23d%20e%2F%C3%A9"});
}

TEST_F(Requests, BothRequestsGoOverOneConnection) {
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.connections(), 1);
}

// Byte for byte, around the tool's line length: a line short of it, one
// exactly full, two exactly full and one over. (An empty image is refused.)
TEST_F(Requests, BodiesAroundTheToolsLineLengthGoOutByteForByte) {
  for (std::size_t size : {56, 57, 114, 115}) {
    const std::string name = "image" + std::to_string(size);
    write_file(dir_ / name, image_bytes().substr(0, size) + std::string(size > 100 ? size - 100 : 0, 'x'));
    const runner::Result result = run_image(name);
    ASSERT_EQ(result.exit_status, 0) << size << ": " << result.err;
    EXPECT_EQ(server_.requests().back().body, expected_body(read_file(dir_ / (name + "_base64")))) << size;
  }
}

// A kept-alive connection that the server closed just as the detection
// request began, before it took any of the body: libcurl sends the request
// again on a new connection, from the body's first byte. A server that has
// taken part of the body before it closed does not get it again: the run
// ends with a status worth a retry, and says how much the server took.
TEST_F(Requests, OnlyARequestTheServerTookNoneOfIsSentAgain) {
  const std::string image(std::size_t{512} << 10, 'x');
  write_file(dir_ / "big.jpg", image);
  server_.close_kept_alive(1);
  const runner::Result result = run_image("big.jpg");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(server_.connections(), 2);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string expected = expected_body(read_file(dir_ / "big.jpg_base64"));
  EXPECT_EQ(requests[1].body.size(), expected.size());
  const auto differs =
      std::mismatch(expected.begin(), expected.end(), requests[1].body.begin(), requests[1].body.end());
  EXPECT_TRUE(differs.first == expected.end() && differs.second == requests[1].body.end())
      << "the body sent again differs from byte " << (differs.first - expected.begin());

  // Closed once half of the body had come: under 4 MiB as at 4 MiB or more.
  // (qemu-user does not pass TCP_INFO on: there a send again is judged by
  // its time alone, as on a system without it.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) return;
  for (const std::size_t size : {std::size_t{100} << 10, std::size_t{3} << 20}) {
    standin::Server cutting;
    cutting.cut_bodies(1);
    write_file(dir_ / "cut.jpg", std::string(size, 'x'));
    const runner::Result cut = run({"cut.jpg"}, service_env(cutting));
    EXPECT_EQ(cut.exit_status, 4) << size << ": " << cut.err;
    EXPECT_EQ(cut.out, "") << size;
    // The body's size as messages give it: KiB under a MiB, else MiB to
    // one decimal.
    const double body = static_cast<double>(expected_body(read_file(dir_ / "cut.jpg_base64")).size());
    char whole[32];
    if (body < 1 << 20) {
      std::snprintf(whole, sizeof whole, "%.0f KiB", body / 1024);
    } else {
      std::snprintf(whole, sizeof whole, "%.1f MiB", body / (1 << 20));
    }
    EXPECT_TRUE(std::regex_match(
        cut.err, std::regex("(curl_easy_perform\\(\\) failed: .+\n)?faceattr: detection request: the connection was "
                            "closed with [0-9.]+ [KM]iB of " +
                            std::string(whole) +
                            " taken by the server's system, without an "
                            "answer.*a retry may work\n")))
        << size << ": " << cut.err;
    EXPECT_EQ(cutting.connections(), 1) << size << ": sent again";
    EXPECT_TRUE(cutting.requests().size() == 1) << size;
  }
}

// A server that takes no expectations answers "Expect: 100-continue" with
// 417: the request goes once more, without asking, and only then is the
// body sent. Whatever a server answers, neither request goes out more than
// twice.
TEST_F(Requests, AfterA417TheBodyGoesOnceWithoutAsking) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{3} << 20, 'x'));
  server_.refuse_expectations();
  const runner::Result result = run_image("big.jpg");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Expect"), std::vector<std::string>{});
  EXPECT_EQ(requests[1].body, expected_body(read_file(dir_ / "big.jpg_base64")));
  EXPECT_EQ(server_.heads(), 3);

  // A 417 that comes after the short wait, when part of the body has gone:
  // the body goes once more without asking all the same.
  standin::Server late;
  late.refuse_expectations(std::chrono::milliseconds(900));
  const runner::Result after_wait = run({"big.jpg"}, service_env(late));
  EXPECT_EQ(after_wait.exit_status, 0) << after_wait.err;
  ASSERT_EQ(late.requests().size(), 2u);
  EXPECT_EQ(late.requests()[1].body, expected_body(read_file(dir_ / "big.jpg_base64")));

  struct Case {
    const char* name;
    Reply token;
    Reply detect;
    int status;
  };
  const Reply refusal{.status = 417, .body = R"({"error":"expectation_failed"})"};
  const std::vector<Case> cases = {
      {"417 to every request", refusal, refusal, 7},
      // The second 417 is the answer: shown, and judged as any refusal.
      {"417 to the detection, twice", standin::Server::default_token_reply(), refusal, 5},
      {"417 to the question, then no answer", standin::Server::default_token_reply(),
       Reply{.kind = Reply::Kind::kRaw, .body = ""}, 4},
  };
  for (const Case& c : cases) {
    standin::Server odd;
    odd.refuse_expectations();
    odd.reply(kTokenPath, c.token);
    odd.reply(kDetectPath, c.detect);
    const runner::Result answered = run({"big.jpg"}, service_env(odd));
    EXPECT_EQ(answered.exit_status, c.status) << c.name << ": " << answered.err;
    EXPECT_LE(odd.heads(), 3) << c.name;
    std::map<std::string, int> sends;
    for (const auto& request : odd.requests()) ++sends[request.target.substr(0, request.target.find('?'))];
    EXPECT_LE(sends[kTokenPath], 2) << c.name;
    EXPECT_LE(sends[kDetectPath], 1) << c.name;
  }
}

// A side file that changes between the 417 and the body's second start
// ends the run as any change under the upload does: the body does not go.
// (The tool wraps its lines at 64 columns, so the body is read from the
// whole file, which the second start checks.)
TEST_F(Requests, ASideFileChangedBeforeTheBodyGoesAgainAfterA417EndsTheRun) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{3} << 20, 'x'));
  server_.refuse_expectations(std::chrono::milliseconds(500));
  runner::Options options =
      options_for({"big.jpg"}, env_with_tool("#!/bin/sh\nPATH=$REAL_PATH exec base64 -w 64 \"$@\"\n"));
  options.watch = [&](pid_t) {
    if (server_.heads() < 2) return false;
    std::ofstream(dir_ / "big.jpg_base64", std::ios::app) << "QUJD\n";
    return true;
  };
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 3) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "faceattr: side file big.jpg_base64 changed while it was read\n");
  EXPECT_EQ(server_.requests().size(), 1u) << "only the token request is whole";
  EXPECT_EQ(server_.heads(), 2);
}

// A body of 4 MiB or more asks first ("Expect: 100-continue"), so that a
// front end that caps bodies refuses it before any of it is sent, and its
// status is shown; a server that never answers the question gets the body
// after a short wait. A smaller body goes at once (the first test pins its
// head byte for byte).
TEST_F(Requests, ALargeBodyAsksFirstSoThatARefusalCostsNoUpload) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{3} << 20, 'x'));
  using Clock = std::chrono::steady_clock;
  const auto timed = [&] {
    const auto start = Clock::now();
    const runner::Result result = run_image("big.jpg");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return Clock::now() - start;
  };
  // (A header line of the answer that reads "417" is no 417 status.)
  server_.reply(kDetectPath,
                Reply{.body = standin::Server::default_detect_reply().body, .headers = "X-Trace: 417 a\r\n"});
  // A body of 2.8 MB, well over a KiB and under 4 MiB, goes at once.
  write_file(dir_ / "under.jpg", std::string(std::size_t{2} << 20, 'x'));
  const runner::Result under = run_image("under.jpg");
  EXPECT_EQ(under.exit_status, 0) << under.err;
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].header("Expect"), std::vector<std::string>{}) << server_.requests()[1].head;
  const auto answered = timed();
  server_.never_continue();
  const auto unanswered = timed();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[5].header("Expect"), std::vector<std::string>{"100-continue"}) << requests[5].head;
  EXPECT_EQ(requests[5].header("Content-Type"), std::vector<std::string>{"application/json;charset=UTF-8"});
  // The wait for an answer that never comes is short (libcurl's own is a
  // second).
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) EXPECT_LT(unanswered - answered, 700ms);

  server_.refuse_bodies_over(std::size_t{1} << 20, true);
  const runner::Result refused = run_image("big.jpg");
  EXPECT_EQ(refused.exit_status, 5) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "faceattr: the detection reply (HTTP 413) is not JSON: 413 Request Entity Too Large\n");
  EXPECT_EQ(server_.dropped_body_bytes(), 0u);
}

// A front end that resets the connection of a body over its cap, with no
// word, looks like a link that dropped: the message says what happened and
// what reached the server, and the status is one worth a retry. (A
// connection reset once the body is whole is a transfer that failed, as
// any.)
TEST_F(Requests, AnUploadTheServerCutsShortWithoutAnAnswerSaysSo) {
  {
    standin::Server after_body;
    after_body.reset_after_bodies();
    const runner::Result result = run({"cat.jpg"}, service_env(after_body));
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(curl_failure("detection request", {CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_GOT_NOTHING},
                                "(?!the connection was closed).+"))))
        << result.err;
  }
  write_file(dir_ / "big.jpg", std::string(std::size_t{3} << 20, 'x'));
  {
    // What is not HTTP, in place of 100 Continue and before any of the
    // body: no upload was cut.
    // (libcurl waits a second for 100 Continue, then sends the body all
    // the same: on a machine too loaded to answer within it, the case is
    // tried again.)
    bool answered_first = false;
    for (int tries = 0; tries < 5 && !answered_first; ++tries) {
      standin::Server garbling;
      garbling.answer_heads();
      garbling.reply(kDetectPath, Reply{.kind = Reply::Kind::kRaw, .body = "SSH-2.0-OpenSSH_9.2\r\n"});
      const runner::Result result = run({"big.jpg"}, service_env(garbling));
      EXPECT_EQ(result.exit_status, 4) << result.err;
      answered_first = garbling.answered_before_bodies() == 1;
      if (!answered_first) continue;
      EXPECT_TRUE(std::regex_match(
          result.err,
          std::regex(curl_failure("detection request", {CURLE_UNSUPPORTED_PROTOCOL, CURLE_WEIRD_SERVER_REPLY},
                                  "(?!the connection was closed).+"))))
          << result.err;
    }
    if (!answered_first) std::printf("[ SKIPPED  ] an answer before the body: the body always came first\n");
  }
  {
    // A refusal cut short by a reset was an answer: no cut upload.
    standin::Server refusing;
    refusing.answer_heads(true);
    refusing.reply(kDetectPath, Reply{.kind = Reply::Kind::kCut,
                                      .status = 413,
                                      .body = "<html><head><title>413 Request Entity Too Large</title></head>"
                                              "<body>" +
                                              std::string(4000, ' ') + "</body></html>"});
    const runner::Result result = run({"big.jpg"}, service_env(refusing));
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_TRUE(
        std::regex_match(result.err, std::regex(curl_failure("detection request", {CURLE_RECV_ERROR, CURLE_SEND_ERROR},
                                                             "(?!the connection was closed).+"))))
        << result.err;
  }
  // Reset as the head comes, or once 100 Continue has asked for the body.
  for (const bool continued : {false, true}) {
    standin::Server resetting;
    if (continued) {
      resetting.reset_after_continue();
    } else {
      resetting.refuse_bodies_over(std::size_t{1} << 20, false);
    }
    const runner::Result result = run({"big.jpg"}, service_env(resetting));
    EXPECT_EQ(result.exit_status, 4) << continued << ": " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(result.err, std::regex("curl_easy_perform\\(\\) failed: .+\n"
                                                        "faceattr: detection request: the connection was closed with "
                                                        "[0-9.]+ [KM]iB of 4\\.1 MiB (taken by the server's system|"
                                                        "handed to the network), without an answer \\(a server may "
                                                        "not take a body this large\\); a retry may work\n")))
        << continued << ": " << result.err;
    // (What went before the reset is far from the whole: none of it is
    // claimed as more than that.)
    EXPECT_EQ(result.err.find("closed with 4.1 MiB of"), std::string::npos) << continued << ": " << result.err;
    EXPECT_GE(resetting.resets(), 1) << continued;
  }
}

// An upload that the server stops taking is a stall once nothing more is
// acknowledged: the timeout after the last byte the server's system took,
// not never. (1.4 MB of body: what its system takes into its buffers, far
// more than a step of the acknowledged count, and then nothing.)
TEST_F(Requests, AnUploadTheServerStopsTakingIsAStall) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{1} << 20, 'x'));
  auto env = service_env();
  env["FACEATTR_TIMEOUT"] = "2";
  server_.hold_bodies();
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run({"big.jpg"}, env);
  const auto took = std::chrono::steady_clock::now() - start;
  server_.release();
  EXPECT_EQ(result.exit_status, 4) << result.err;
  EXPECT_NE(result.err.find("faceattr: detection request: no byte moved for 2 s\n"), std::string::npos) << result.err;
  // (Under an emulator the program's own start and TLS take seconds more.)
  EXPECT_LT(took, std::chrono::seconds(std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr ? 60 : 12));
}

// Status 4 for a failed transfer, 7 for refused keys, 8 for a busy service.
TEST_F(Requests, ATokenFailureStillSendsTheDetectionRequestAndEndsWithItsStatus) {
  struct Case {
    const char* name;
    Reply token_reply;
    std::string message;  // a pattern
    int status = 4;
  };
  const std::vector<Case> cases = {
      // A reply cut short: libcurl 7.88 notices the missing bytes, 8.14 the
      // connection's end without a TLS close first.
      {"cut transfer", Reply{.kind = Reply::Kind::kCut, .body = R"({"access_token":"24.cut"})"},
       curl_failure("token request", {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR})},
      {"OAuth refusal",
       Reply{.status = 401, .body = R"({"error":"invalid_client","error_description":"unknown client id"})"},
       literally("faceattr: no access token (HTTP 401): invalid_client: unknown client id\n"), 7},
      {"busy", Reply{.status = 503, .body = "busy"},
       literally("faceattr: no access token: the token reply (HTTP 503) is not JSON: busy\n"), 8},
      {"not JSON", Reply{.status = 500, .body = "<html>\n<h1>oops</h1>"},
       literally("faceattr: no access token: the token reply (HTTP 500) is not JSON: <html>\n")},
      {"empty", Reply{.status = 200, .body = ""},
       literally("faceattr: no access token: the token reply (HTTP 200) is empty\n")},
      {"not a string", Reply{.body = R"({"access_token":42})"},
       literally("faceattr: no access token (HTTP 200): the reply has no \"access_token\" text\n")},
      {"not an object", Reply{.body = R"(["access_token"])"},
       literally("faceattr: no access token (HTTP 200): the reply has no \"access_token\" text\n")},
  };
  for (const Case& c : cases) {
    standin::Server server;
    server.reply(kTokenPath, c.token_reply);
    const runner::Result result = run({"cat.jpg"}, service_env(server));
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.message))) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, kExpectedOut) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[1].target, "/rest/2.0/face/v3/detect?access_token=") << c.name;
  }
}

// The secret key goes out only over TLS 1.2 or later, to a server whose
// certificate names the host it was asked for.
TEST_F(Requests, OnlyTls12OrLaterToTheNamedHostIsSpoken) {
  struct Case {
    const char* name;
    standin::Options server;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"TLS 1.0 and 1.1 with RSA key exchange",
       {.min_tls = TLS1_VERSION, .max_tls = TLS1_1_VERSION, .rsa = true, .ciphers = standin::kOldTlsCiphers},
       true},
      {"a certificate for another host", {.names = "DNS:elsewhere.example"}, true},
      {"TLS 1.2 only", {.min_tls = TLS1_2_VERSION, .max_tls = TLS1_2_VERSION}, false},
      {"TLS 1.3 only", {.min_tls = TLS1_3_VERSION, .max_tls = TLS1_3_VERSION}, false},
      // (Its CA file holds the authority, not the server's certificate.)
      {"a certificate from an authority of the server's own", {.signer = standin::Signer::kAuthority}, false},
  };
  for (const Case& c : cases) {
    standin::Server server(c.server);
    const runner::Result result = run({"cat.jpg"}, service_env(server));
    if (!c.refused) {
      EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
      EXPECT_EQ(server.requests().size(), 2u) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_status, 7) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    const std::string failed = curl_failures({CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION});
    EXPECT_TRUE(std::regex_match(result.err, std::regex(failed))) << c.name << ": " << result.err;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

// A CA file that is readable but holds no certificate libcurl can load
// fails every time alike: status 7, before anything is sent.
TEST_F(Requests, ACaFileThatCannotBeLoadedFailsAgain) {
  const std::vector<std::pair<const char*, std::string>> files = {
      {"no certificate in it", "not a certificate\n"},
      {"a certificate cut short", read_file(server_.ca_file()).substr(0, 200)},
  };
  for (const auto& [name, text] : files) {
    const fs::path file = dir_ / "ca.pem";
    write_file(file, text);
    auto env = service_env();
    env["FACEATTR_CA_FILE"] = file.string();
    const std::size_t before = server_.requests().size();
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, 7) << name << ": " << result.err;
    EXPECT_EQ(result.out, "") << name;
    EXPECT_EQ(server_.requests().size(), before) << name;
  }
}

// A redirect of the token request will come again on every retry: status
// 7, with where it leads, the secret key hidden.
TEST_F(Requests, RedirectsAreNotFollowed) {
  server_.reply(
      kDetectPath,
      Reply{.status = 302, .body = R"({"error_msg":"moved"})", .headers = "Location: /rest/2.0/face/v3/elsewhere\r\n"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.out, "data:{\n\t\"error_msg\":\t\"moved\"\n}\n");
  EXPECT_EQ(requests_to("/rest/2.0/face/v3/elsewhere").size(), 0u);

  standin::Server redirecting;
  redirecting.reply(
      kTokenPath,
      Reply{.status = 301,
            .body = "<html>moved</html>",
            .headers = "Location: /oauth/2.0/elsewhere?client_secret=" + std::string(kSecret) + "&x=%01\r\n"});
  const runner::Result token = run({"cat.jpg"}, service_env(redirecting));
  EXPECT_EQ(token.exit_status, 7);
  EXPECT_EQ(token.out, kExpectedOut);
  EXPECT_EQ(token.err, "faceattr: no access token (HTTP 301): the token request is redirected to " +
                           redirecting.base_url() +
                           "/oauth/2.0/elsewhere?client_secret=********&x=%01, which faceattr does not follow; "
                           "check base_url\n");
  EXPECT_EQ(redirecting.requests().size(), 2u);
  for (const int status : {300, 399}) {
    redirecting.reply(kTokenPath, Reply{.status = status, .body = "{}"});
    const runner::Result edge = run({"cat.jpg"}, service_env(redirecting));
    EXPECT_EQ(edge.exit_status, 7) << status;
    EXPECT_EQ(edge.err, "faceattr: no access token (HTTP " + std::to_string(status) +
                            "): the token request is redirected, which faceattr does not follow; check base_url\n");
  }
}

// A request the server held for seconds before it closed the connection
// without an answer, as a server does whose own wait ran out, is not sent
// again however little of it the server's system took; nor is one of which
// it took more than a stale connection's race could. The message says which.
TEST_F(Requests, AnUploadTheServerHeldOrTookPartOfIsNotSentAgain) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{512} << 10, 'x'));
  struct Case {
    const char* name;
    bool closed_unread;  // closed as the request began (else: half the body read)
    std::string message;
  };
  const std::vector<Case> cases = {
      {"held, then closed unread", true,
       "faceattr: detection request: the server closed the connection [3-9] s into the request, without an answer; "
       "not sent again, a retry may work\n"},
      {"held, then half the body read", false,
       std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr
           // (qemu-user does not pass TCP_INFO on: the time rule decides.)
           ? "faceattr: detection request: the server closed the connection [3-9] s into the request, without an "
             "answer; not sent again, a retry may work\n"
           // (What was taken: half the body, well past none.)
           : "faceattr: detection request: the connection was closed with [1-9][0-9.]* [KM]iB of [0-9.]+ [KM]iB "
             "taken by the server's system, without an answer; not sent again, a retry may work\n"},
  };
  for (const Case& c : cases) {
    standin::Server server;
    server.hold_bodies();
    if (c.closed_unread) {
      server.close_kept_alive(1);
    } else {
      server.cut_bodies(1);
    }
    std::thread releaser([&] {
      while (server.waiting() == 0) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(3s);
      server.release();
    });
    const runner::Result result = run({"big.jpg"}, service_env(server));
    releaser.join();
    EXPECT_EQ(result.exit_status, 4) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.message))) << c.name << ": " << result.err;
    EXPECT_EQ(server.connections(), 1) << c.name << ": a second connection";
    EXPECT_TRUE(server.requests().size() == 1) << c.name;
  }
}

// The body goes while the tool still writes: its length follows from the
// image's size once the first line shows lines of 76 columns. The tool here
// writes its first 1000 bytes, pauses, writes more, pauses again: the
// request's head reaches the server while the text is not yet whole (its
// temporary file still there, the side file's name still empty), the
// timeout bounds each pause, not the whole, and the body is byte for byte
// the text; met by a kept-alive connection closed as it began, it is sent
// again whole while the tool writes.
TEST_F(Requests, TheBodyGoesWhileTheToolStillWrites) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{512} << 10, 'x'));
  auto env = env_with_tool(
      "#!/bin/sh\ntext=$(PATH=$REAL_PATH base64 \"$1\"; echo x)\n"
      "printf '%s' \"${text%x}\" | head -c 1000\nsleep 0.6\n"
      "printf '%s' \"${text%x}\" | head -c 400000 | tail -c +1001\nsleep 0.6\n"
      "printf '%s' \"${text%x}\" | tail -c +400001\n");
  env["FACEATTR_TIMEOUT"] = "1";
  server_.hold_bodies();
  bool overlapped = false;
  runner::Options options = options_for({"big.jpg"}, env);
  options.watch = [&](pid_t) {
    if (server_.waiting() == 0) return false;
    overlapped = !files_beginning("big.jpg_base64.").empty() && !fs::exists(dir_ / "big.jpg_base64");
    server_.release();
    return true;
  };
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(server_.requests().back().body, expected_body(read_file(dir_ / "big.jpg_base64")));

  const std::string text = read_file(dir_ / "big.jpg_base64");

  server_.close_kept_alive(1);
  const int connections = server_.connections();
  const runner::Result again = run(options_for({"big.jpg"}, env));
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(server_.connections(), connections + 2);
  EXPECT_EQ(server_.requests().back().body, expected_body(text));

  // A server that answers before the body is whole: the side file is put
  // in place all the same, once the tool has ended.
  server_.refuse_bodies_over(1, true);
  fs::remove(dir_ / "big.jpg_base64");
  const runner::Result refused = run(options_for({"big.jpg"}, env));
  EXPECT_EQ(refused.exit_status, 5) << refused.err;
  EXPECT_EQ(read_file(dir_ / "big.jpg_base64"), text);
}

// The body's first bytes reach the server as the tool writes them, not
// once it ends: the tool writes its first line but its line end (which
// alone does not tell the text's lines), then after a pause the first
// 400 KB, then waits for a gate that the test makes once the server has
// had 100 KB of the body (or after 5 s, so that a body that waits for the
// whole text still ends; the tool waits 30 s at most).
TEST_F(Requests, TheBodysFirstBytesGoBeforeTheToolEnds) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{2} << 20, 'x'));
  const fs::path gate = dir_ / "gate";
  auto env = env_with_tool(
      "#!/bin/sh\ntext=$(PATH=$REAL_PATH base64 \"$1\"; echo x)\n"
      "printf '%s' \"${text%x}\" | head -c 76\nsleep 0.5\n"
      "printf '%s' \"${text%x}\" | head -c 400000 | tail -c +77\n"
      "i=0; while [ ! -e '" +
      gate.string() +
      "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
      "printf '%s' \"${text%x}\" | tail -c +400001\n");
  bool streamed = false;
  // (An emulated program takes longer to send its first 100 KB.)
  const auto patience = std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr ? 20s : 5s;
  const auto start = std::chrono::steady_clock::now();
  runner::Options options = options_for({"big.jpg"}, env);
  options.watch = [&](pid_t) {
    if (fs::exists(gate)) return false;
    streamed = server_.body_bytes() > 100000;
    if (streamed || std::chrono::steady_clock::now() - start > patience) write_file(gate, "");
    return false;
  };
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(streamed) << "not 100 KB of the body before the tool's end";
  EXPECT_EQ(server_.requests().back().body, expected_body(read_file(dir_ / "big.jpg_base64")));
}

// A text whose first line foretells what the rest does not keep (longer,
// shorter, or as long with other lines), and a tool that fails or whose
// side file's name is taken once its first line is out, end the run with
// status 3 before the body's last byte: the server never sees a whole
// request. A tool whose lines are of another length has its text taken
// whole once it has ended. (Each tool writes its first 1000 bytes, pauses,
// then the rest: a tool that has ended before the body begins has its text
// taken whole, as it is.)
TEST_F(Requests, ATextThatIsNotAsForetoldNeverMakesAWholeBody) {
  write_file(dir_ / "big.jpg", std::string(std::size_t{512} << 10, 'x'));
  struct Case {
    const char* name;
    std::string text;    // shell words that make the text, in $text
    std::string middle;  // after the first 1000 bytes
    std::string end;     // after the rest
    int status;
    std::string message;
  };
  const std::string foretold =
      "faceattr: base64's text for big.jpg is not as its first line and the image's size foretold (708251 bytes in "
      "lines of 76 columns)\n";
  const std::string failed = "faceattr: base64 failed on big.jpg (exit status 1)\n";
  const std::string real = "PATH=$REAL_PATH base64 \"$1\"";
  const std::vector<Case> cases = {
      {"longer", "text=$(" + real + "; echo QUJD)", "", "", 3, foretold},
      {"shorter", "text=$(" + real + " | head -c 699000)", "", "", 3, foretold},
      {"as long, other lines", "text=$(" + real + " | sed '2{N;s/\\n//}' | sed '$s/$/A/')", "", "", 3, foretold},
      {"fails after its first line", "text=$(" + real + ")", "exit 1", "", 3, failed},
      {"fails at its end", "text=$(" + real + ")", "", "sleep 0.3\nexit 1", 3, failed},
      {"a folder takes the side file's name", "text=$(" + real + ")", "mkdir big.jpg_base64", "", 3,
       "faceattr: cannot create side file big.jpg_base64: Is a directory\n"},
      // Its own output written over at the start once all of it is out
      // (and read): the text left behind is not the one sent.
      {"rewrites its first line at its end", "text=$(" + real + ")", "",
       "sleep 1\nprintf QUJD | dd of=/dev/stdout conv=notrunc bs=4 count=1 2>/dev/null", 3,
       "faceattr: side file big.jpg_base64 changed while it was read\n"},
      {"lines of 64", "text=$(PATH=$REAL_PATH base64 -w 64 \"$1\")", "", "", 0, ""},
      // A line end at the 77th byte, and others before it.
      {"lines of 10", "text=$(PATH=$REAL_PATH base64 -w 10 \"$1\")", "", "", 0, ""},
      {"no line ends", "text=$(PATH=$REAL_PATH base64 -w 0 \"$1\")", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = requests_to(kDetectPath).size();
    const std::string tool = "#!/bin/sh\n" + c.text + "\nprintf '%s\\n' \"$text\" | head -c 1000\nsleep 0.3\n" +
                             c.middle + "\nprintf '%s\\n' \"$text\" | tail -c +1001\n" + c.end + "\n";
    runner::Options options = options_for({"big.jpg"}, env_with_tool(tool));
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, c.message) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(server_.requests().back().body, expected_body(read_file(dir_ / "big.jpg_base64"))) << c.name;
      continue;
    }
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(requests_to(kDetectPath).size(), before) << c.name << ": a whole detection request";
    EXPECT_EQ(files_beginning("big.jpg_base64."), std::vector<std::string>{}) << c.name;
    std::error_code ignored;
    fs::remove_all(dir_ / "big.jpg_base64", ignored);
  }
  // The message names the image with its control bytes as '?'.
  fs::copy_file(dir_ / "big.jpg", dir_ / "b\x1bg.jpg");
  const std::string longer = "#!/bin/sh\ntext=$(" + real +
                             "; echo QUJD)\nprintf '%s\\n' \"$text\" | head -c 1000\nsleep 0.3\n"
                             "printf '%s\\n' \"$text\" | tail -c +1001\n";
  const runner::Result named = run(options_for({"b\x1bg.jpg"}, env_with_tool(longer)));
  EXPECT_EQ(named.exit_status, 3);
  EXPECT_EQ(named.err.rfind("faceattr: base64's text for b?g.jpg is not as its first line", 0), 0u) << named.err;
}

}  // namespace
}  // namespace e2e
