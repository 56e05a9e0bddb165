// Replies and failed transfers: what is no success, hostile and slow
// replies, broken transfers and timeouts, each with its exit status.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "support/e2e_fixture.h"
#include "support/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Replies = FaceAttr;

constexpr char kPerformFailed[] = "curl_easy_perform() failed: ";

TEST_F(Replies, DetectionRepliesThatAreNotJsonOrNotSuccessEndWithStatus5) {
  struct Case {
    const char* name;
    Reply reply;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"HTML page", Reply{.status = 502, .body = "<html><body>Bad \x01gateway</body></html>\r\nmore"}, "",
       "faceattr: the detection reply (HTTP 502) is not JSON: <html><body>Bad ?gateway</body></html>\n"},
      {"empty body", Reply{.status = 200, .body = ""}, "", "faceattr: the detection reply (HTTP 200) is empty\n"},
      {"cut-off JSON", Reply{.body = R"({"error_code":0,"error_msg":"SUCC)"}, "",
       "faceattr: the detection reply (HTTP 200) is not JSON: {\"error_code\":0,\"error_msg\":\"SUCC\n"},
      {"error document", Reply{.status = 200, .body = R"({"error_code":222202,"error_msg":"pic not has face"})"},
       "data:{\n\t\"error_code\":\t222202,\n\t\"error_msg\":\t\"pic not has face\"\n}\n",
       "faceattr: the service refused the request (HTTP 200): error 222202: pic not has face\n"},
      // "SUCCESS" stands in the print, but the service says it failed.
      {"error code with SUCCESS in a value",
       Reply{.body = R"({"error_code":5000,"error_msg":"internal error","log_id":"SUCCESS-1"})"},
       "data:{\n\t\"error_code\":\t5000,\n\t\"error_msg\":\t\"internal error\",\n\t\"log_id\":\t\"SUCCESS-1\"\n}\n",
       "faceattr: the service refused the request (HTTP 200): error 5000: internal error\n"},
      {"no face, no SUCCESS", Reply{.body = R"({"result":null})"}, "data:{\n\t\"result\":\tnull\n}\n",
       "faceattr: the detection reply (HTTP 200) does not report SUCCESS\n"},
      // The service's words whole, past a zero byte.
      {"a refusal with a zero byte", Reply{.body = R"({"error_code":1,"error_msg":"pic\u0000not face"})"},
       "data:{\n\t\"error_code\":\t1,\n\t\"error_msg\":\t\"pic\\u0000not face\"\n}\n",
       "faceattr: the service refused the request (HTTP 200): error 1: pic?not face\n"},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, c.reply);
    const runner::Result result = run_image();
    EXPECT_EQ(result.exit_status, 5) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

TEST_F(Replies, ADetectionReplyWithAnErrorStatusIsPrintedButIsNoSuccess) {
  server_.reply(kDetectPath, Reply{.status = 500, .body = R"( {"error_msg":"SUCCESS"} trailing junk)"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.out, "data:{\n\t\"error_msg\":\t\"SUCCESS\"\n}\n");
  EXPECT_EQ(result.err, "faceattr: the service answered HTTP 500: SUCCESS\n");
}

TEST_F(Replies, AFailedDetectionTransferPrintsNothingAndEndsWithStatus4) {
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kCut, .body = R"({"error_msg":"SUCCESS","result":{}})"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(result.err,
                               std::regex(curl_failure("detection request", {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}))))
      << result.err;
}

// A tool that fails after the transfer has failed is reported as well: the
// run ends with the transfer's status, and both say what went wrong.
TEST_F(Replies, AToolThatFailsAfterAFailedTransferIsReportedToo) {
  std::jthread gate;
  const auto env = reset_before_a_failing_tool(gate);
  const runner::Result result = run({"large.jpg"}, env);
  EXPECT_EQ(server_.resets(), 1);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      std::regex_search(result.err, std::regex("\nfaceattr: detection request: .*\n"
                                               "faceattr: base64 failed on large\\.jpg \\(exit status 3\\)\n$")))
      << result.err;
}

// The hint after a failure is that failure's: a later failure without one
// shows none (nor an empty line).
TEST_F(Replies, AHintFollowsOnlyTheFailureItIsFor) {
  standin::Server other;  // its certificate is not the one trusted
  auto env = env_with_tool("#!/bin/sh\nexit 3\n");
  env["FACEATTR_BASE_URL"] = other.base_url();
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 7);
  const std::string tool_failed = "faceattr: base64 failed on cat.jpg (exit status 3)\n";
  ASSERT_GT(result.err.size(), tool_failed.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - tool_failed.size()), tool_failed) << result.err;
  EXPECT_TRUE(std::regex_match(result.err.substr(0, result.err.size() - tool_failed.size()),
                               std::regex(curl_failure("token request", {CURLE_PEER_FAILED_VERIFICATION}) + ca_hint())))
      << result.err;
}

TEST_F(Replies, HostileDetectionRepliesNeitherCrashNorHang) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string out;  // "*" : anything that begins "data:"
  };
  const std::vector<Case> cases = {
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), 5, ""},
      {"nested deep", "{\"error_msg\":\"SUCCESS\",\"a\":" + std::string(900, '[') + std::string(900, ']') + "}", 0,
       "*"},
      // Numbers as the service wrote them: a double holds neither.
      {"numbers out of range",
       R"({"error_msg":"SUCCESS","big":1e999,"small":-1e999,"long":123456789012345678901234567890})", 0,
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"big\":\t1e999,\n\t\"small\":\t-1e999,\n\t\"long\":"
       "\t123456789012345678901234567890\n}\n"},
      {"a log id of 19 digits", R"({"log_id":1234567890123456789,"error_msg":"SUCCESS","x":[1.50,-0,2E+3]})", 0,
       "data:{\n\t\"log_id\":\t1234567890123456789,\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"x\":\t[1.50, -0, 2E+3]\n}\n"},
      {"zero byte after the document", "{\"error_msg\":\"SUCCESS\"}\0{\"x\":1}"s, 0,
       "data:{\n\t\"error_msg\":\t\"SUCCESS\"\n}\n"},
      {"zero byte first", "\0{\"error_msg\":\"SUCCESS\"}"s, 5, ""},
      // What is not UTF-8 would reach the terminal raw.
      {"invalid UTF-8", "{\"error_msg\":\"SUCCESS\",\"n\":\"\xff\xfe\xc3\"}", 0,
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"n\":\t\"\\ufffd\\ufffd\\ufffd\"\n}\n"},
      // DEL, U+009B (CSI to some terminals, escaped or as UTF-8), a raw
      // 0x9b byte and bidirectional overrides, in values and names.
      {"terminal controls",
       "{\"error_msg\":\"SUCCESS\",\"c\":\"a\x7f\\u009b\xc2\x9b\x9b\x80\xe2\x80\xae\\u2067\xc3\xa9\",\"\xe2\x80\xaek\":"
       "1}",
       0,
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"c\":"
       "\t\"a\\u007f\\u009b\\u009b\\ufffd\\ufffd\\u202e\\u2067\xc3\xa9\",\n\t\"\\u202ek\":\t1\n}\n"},
      {"raw control bytes", "{\"error_msg\":\"SUCCESS\",\"c\":\"a\x01\tb\x1b\"}", 0,
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"c\":\t\"a\\u0001\\tb\\u001b\"\n}\n"},
      {"junk after the document", "{\"error_msg\":\"SUCCESS\"}}}]]<html>", 0,
       "data:{\n\t\"error_msg\":\t\"SUCCESS\"\n}\n"},
      {"bad literal", R"({"error_msg":"SUCCESS","x":tru})", 5, ""},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, Reply{.body = c.body});
    const runner::Result result = run_image();
    EXPECT_EQ(result.exit_status, c.status) << c.name << ": " << result.err;
    if (c.out == "*") {
      EXPECT_EQ(result.out.rfind("data:{\n", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(result.out, c.out) << c.name;
    }
  }
}

TEST_F(Replies, AHostileTokenReplyIsNoToken) {
  server_.reply(kTokenPath, Reply{.body = std::string(60000, '{')});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.err,
            "faceattr: no access token: the token reply (HTTP 200) is not JSON: " + std::string(100, '{') + "...\n");
  EXPECT_EQ(requests_to(kDetectPath), std::vector<std::string>{"/rest/2.0/face/v3/detect?access_token="});
}

TEST_F(Replies, BrokenTransfersGiveCurlsMessageAndNothingOnStdout) {
  // Their certificates are not the one trusted: one signs its own, the
  // others are signed by an authority of their own, sent or not.
  standin::Server other;
  standin::Server private_authority(standin::Options{.signer = standin::Signer::kAuthority});
  standin::Server authority_sent(standin::Options{.signer = standin::Signer::kAuthoritySent});
  standin::Server not_http;
  not_http.reply(kTokenPath, Reply{.kind = Reply::Kind::kRaw, .body = "SSH-2.0-OpenSSH_9.2\r\n"});
  not_http.reply(kDetectPath, Reply{.kind = Reply::Kind::kRaw, .body = "SSH-2.0-OpenSSH_9.2\r\n"});
  struct Case {
    const char* name;
    std::string base_url;
    std::vector<CURLcode> codes;
    int status = 4;
    std::string hint;  // the line that names the setting to check
  };
  const int closed = standin::closed_port();
  const std::string long_host = std::string(64, 'a') + ".invalid";
  const std::vector<Case> cases = {
      {"not HTTP", not_http.base_url(), {CURLE_UNSUPPORTED_PROTOCOL, CURLE_WEIRD_SERVER_REPLY}},
      // It fails again every time: a status of its own.
      {"untrusted certificate", other.base_url(), {CURLE_PEER_FAILED_VERIFICATION}, 7, ca_hint()},
      {"certificate of an unknown authority",
       private_authority.base_url(),
       {CURLE_PEER_FAILED_VERIFICATION},
       7,
       ca_hint()},
      {"certificate of an untrusted root sent with it",
       authority_sent.base_url(),
       {CURLE_PEER_FAILED_VERIFICATION},
       7,
       ca_hint()},
      {"refused",
       "https://127.0.0.1:" + std::to_string(closed),
       {CURLE_COULDNT_CONNECT},
       4,
       literally("faceattr: check base_url: nothing takes connections at 127.0.0.1 port " + std::to_string(closed) +
                 "\n")},
      // A label longer than 63 bytes: the resolver refuses the name itself,
      // with no query sent to any name server.
      {"no such host",
       "https://" + long_host,
       {CURLE_COULDNT_RESOLVE_HOST},
       4,
       literally("faceattr: check base_url: the host " + long_host + " is not found\n")},
  };
  for (const Case& c : cases) {
    // Under qemu-user the emulated resolver spins on such a name.
    if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr && c.name == std::string("no such host")) continue;
    auto env = service_env(not_http);
    env["FACEATTR_BASE_URL"] = c.base_url;
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(curl_failures(c.codes, ".+", c.hint))))
        << c.name << ": " << result.err;
  }
  // Through a proxy that is not there, the proxy settings are the ones to
  // check.
  auto env = service_env(not_http);
  env["https_proxy"] = "http://127.0.0.1:" + std::to_string(closed);
  const runner::Result proxied = run({"cat.jpg"}, env);
  EXPECT_EQ(proxied.exit_status, 4);
  EXPECT_TRUE(std::regex_match(
      proxied.err,
      std::regex(curl_failures({CURLE_COULDNT_CONNECT, CURLE_PROXY}, ".+",
                               "faceattr: check the proxy settings \\(https_proxy, all_proxy, "
                               "no_proxy\\)(, or base_url|: the proxy could not be reached or refused)\n"))))
      << proxied.err;
  // A host that holds the secret key is named without it (its label over
  // 63 bytes, refused by the resolver itself).
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) {
    auto secret_env = service_env(not_http);
    const std::string tail = std::string(40, 'a') + ".invalid";
    secret_env["FACEATTR_BASE_URL"] = "https://" + std::string(kSecret) + tail;
    const runner::Result hidden = run({"cat.jpg"}, secret_env);
    EXPECT_EQ(hidden.exit_status, 4);
    EXPECT_NE(hidden.err.find("\nfaceattr: check base_url: the host ********" + tail + " is not found\n"),
              std::string::npos)
        << hidden.err;
  }
  // A proxy whose name cannot be found (a label over 63 bytes, refused by
  // the resolver itself): the proxy settings again.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) {
    env["https_proxy"] = "http://" + long_host + ":3128";
    const runner::Result unknown = run({"cat.jpg"}, env);
    EXPECT_EQ(unknown.exit_status, 4);
    EXPECT_TRUE(std::regex_match(
        unknown.err, std::regex(curl_failures({CURLE_COULDNT_RESOLVE_PROXY}, ".+",
                                              literally("faceattr: check the proxy settings (https_proxy, all_proxy, "
                                                        "no_proxy): the proxy could not be reached or refused\n")))))
        << unknown.err;
  }
}

// No byte moved for the timeout: the transfer ends at it, not when an
// average over a window falls low enough, nor at libcurl's next look a
// second later.
TEST_F(Replies, AStalledReplyIsAbandonedAfterTheTimeout) {
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kSilent});
  auto env = service_env();
  env["FACEATTR_TIMEOUT"] = "2";
  runner::Options options = options_for({"cat.jpg"}, env);
  std::optional<std::chrono::steady_clock::time_point> asked;  // the detection request came
  options.watch = [&](pid_t) {
    if (!asked && server_.heads() >= 2) asked = std::chrono::steady_clock::now();
    return false;
  };
  const runner::Result result = run(options);
  ASSERT_TRUE(asked.has_value());
  const auto took = std::chrono::steady_clock::now() - *asked;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2600ms);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kPerformFailed + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                            "\nfaceattr: detection request: no byte moved for 2 s\n");
}

TEST_F(Replies, AConnectionThatNeverCompletesIsAbandonedAfterTheTimeout) {
  // A listener that never accepts, so no TLS handshake starts.
  const standin::LoopbackSocket listener = standin::bind_loopback(8);
  auto env = service_env();
  env["FACEATTR_BASE_URL"] = "https://127.0.0.1:" + std::to_string(listener.port);
  env["FACEATTR_TIMEOUT"] = "2";
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run({"cat.jpg"}, env);
  // Each of the two requests (the detection goes on without a token) is
  // ended at the timeout, not at twice it.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex(curl_failures({CURLE_OPERATION_TIMEDOUT}, "(?!the TLS handshake was cut short).+"))))
      << result.err;
}

// The timeout bounds a silence, not the whole: a reply that keeps moving at
// more than the floor of 1024 bytes a second goes through, however long it
// takes in all. One that dribbles below the floor is ended once it has for
// the timeout's length, though it is never silent that long.
TEST_F(Replies, ASlowReplyGoesThroughWhileItKeepsAboveTheFloor) {
  const std::string body = R"({"error_code":0,"error_msg":"SUCCESS","pad":")" + std::string(8000, 'p') + R"("})";
  // 2.4 s in all: judged over the last second from the second second on.
  server_.reply(kDetectPath, Reply{.body = body, .pieces = {2000, 2000, 2000, 2000}, .pause = 600ms});
  auto env = service_env();
  env["FACEATTR_TIMEOUT"] = "1";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out.rfind("data:{\n\t\"error_code\":\t0,", 0), 0u) << result.out;

  server_.reply(kDetectPath, Reply{.body = body, .pieces = std::vector<std::size_t>(200, 1), .pause = 1500ms});
  env["FACEATTR_TIMEOUT"] = "3";
  runner::Options options = options_for({"cat.jpg"}, env);
  const int heads_before = server_.heads();
  std::optional<std::chrono::steady_clock::time_point> asked;  // the detection request came
  options.watch = [&](pid_t) {
    if (!asked && server_.heads() >= heads_before + 2) asked = std::chrono::steady_clock::now();
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  const runner::Result dribbled = run(options);
  const auto end = std::chrono::steady_clock::now();
  EXPECT_GE(end - start, 3s);
  // From the request on, the run's start aside (seconds under an emulator
  // on a busy machine): about 4 s, where twice the timeout would take 7.
  ASSERT_TRUE(asked.has_value());
  EXPECT_LT(end - *asked, 5500ms);
  EXPECT_EQ(dribbled.exit_status, 4);
  EXPECT_EQ(dribbled.out, "");
  EXPECT_EQ(dribbled.err, kPerformFailed + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                              "\nfaceattr: detection request: fewer than 1024 bytes a second moved for 3 s\n");

  // The floor is 1024 bytes for every second of the window: 400 bytes a
  // second is below it.
  server_.reply(kDetectPath, Reply{.body = body, .pieces = std::vector<std::size_t>(40, 200), .pause = 500ms});
  const auto slow_start = std::chrono::steady_clock::now();
  const runner::Result slow = run({"cat.jpg"}, env);
  EXPECT_LT(std::chrono::steady_clock::now() - slow_start, 7s);
  EXPECT_EQ(slow.exit_status, 4);
  EXPECT_EQ(slow.err, dribbled.err);

  // The floor holds over the last timeout's length, not since the start: a
  // reply that begins fast and then dribbles is ended as well.
  std::vector<std::size_t> pieces = {6000};
  pieces.resize(201, 1);
  server_.reply(kDetectPath, Reply{.body = body, .pieces = pieces, .pause = 1500ms});
  const auto began = std::chrono::steady_clock::now();
  const runner::Result slowed = run({"cat.jpg"}, env);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 7s);
  EXPECT_EQ(slowed.exit_status, 4);
  EXPECT_EQ(slowed.err, dribbled.err);
}

// A peer that takes each connection and closes it once the client's hello
// has come, as an overloaded server or a middlebox does, sends no alert: a
// network fault, worth a retry. (One that refuses the handshake with an
// alert fails again: Requests.OnlyTls12OrLaterToTheNamedHostIsSpoken.)
TEST_F(Replies, AHandshakeThePeerCutsShortIsWorthARetry) {
  const standin::LoopbackSocket listener = standin::bind_loopback(8);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    while (!done) {
      pollfd waiting{.fd = listener.fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      const faceattr::UniqueFd connection(::accept(listener.fd.get(), nullptr, nullptr));
      char hello[64];
      (void)!::recv(connection.get(), hello, sizeof hello, 0);
    }
  });
  auto env = service_env();
  env["FACEATTR_BASE_URL"] = "https://127.0.0.1:" + std::to_string(listener.port);
  const runner::Result result = run({"cat.jpg"}, env);
  done = true;
  peer.join();
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  const std::string cut = curl_failures({CURLE_SSL_CONNECT_ERROR, CURLE_RECV_ERROR, CURLE_SEND_ERROR},
                                        "the TLS handshake was cut short, with no word from the server; a retry may "
                                        "work");
  EXPECT_TRUE(std::regex_match(result.err, std::regex(cut))) << result.err;
}

// The alerts that tell a refused handshake from a cut one are those of the
// handshake: a close_notify that ended the kept-alive connection before
// (the server's, as the detection request began) does not make a new
// connection's cut handshake a refusal. The first connection goes through
// to the stand-in; every later one is cut once the client's hello came.
TEST_F(Replies, AHandshakeCutShortAfterAConnectionClosedWithAnAlertIsWorthARetry) {
  server_.close_kept_alive(1);
  std::atomic<int> accepted{0};
  standin::Acceptor front(standin::bind_loopback(8), [&](int client) {
    if (accepted++ > 0) {
      char hello[64];
      (void)!::recv(client, hello, sizeof hello, 0);
      return;
    }
    const faceattr::UniqueFd server = loopback::connect_to(server_.port());
    if (!server.valid()) return;
    std::array<pollfd, 2> ends{pollfd{client, POLLIN, 0}, pollfd{server.get(), POLLIN, 0}};
    std::array<char, 1 << 16> block{};
    for (;;) {
      if (::poll(ends.data(), ends.size(), 5000) <= 0) return;
      for (std::size_t from = 0; from < 2; ++from) {
        if ((ends[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(ends[from].fd, block.data(), block.size(), 0);
        if (n <= 0) return;
        if (::send(ends[1 - from].fd, block.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  });
  front.start();
  auto env = service_env();
  env["FACEATTR_BASE_URL"] = "https://127.0.0.1:" + std::to_string(front.port());
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_GE(accepted.load(), 2);
  EXPECT_EQ(result.exit_status, 4) << result.err;
  const std::string cut =
      curl_failure("detection request", {CURLE_SSL_CONNECT_ERROR, CURLE_RECV_ERROR, CURLE_SEND_ERROR},
                   "the TLS handshake was cut short, with no word from the server; a retry may "
                   "work");
  EXPECT_TRUE(std::regex_match(result.err, std::regex(cut))) << result.err;
}

}  // namespace
}  // namespace e2e
