// Hostile peers, faults and bad input: every run ends, says why, keeps the
// secret key to itself and loses nothing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Expected messages join this prefix to the text of curl_easy_strerror, so they follow the wording
// of whichever libcurl the tests are linked with.
constexpr char kPerformFailed[] = "curl_easy_perform() failed: ";

// No byte moved for the timeout: the transfer ends within about a second of
// it, not when an average over a window falls low enough.
TEST_F(FaceAttr, AStalledReplyIsAbandonedAfterTheTimeout) {
  // Only the detection path is silent. The token request is answered as usual, so the message
  // expected below names the detection request.
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kSilent});
  auto env = service_env();
  env["FACEATTR_TIMEOUT"] = "2";
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run({"cat.jpg"}, env);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the full 2 s were waited out. The upper one leaves 2 s for starting
  // the process, fetching the token and noticing the stall.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kPerformFailed + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                            "\nfaceattr: detection request: no byte moved for 2 s\n");
}

TEST_F(FaceAttr, AConnectionThatNeverCompletesIsAbandonedAfterTheTimeout) {
  // A listener that never accepts, so no TLS handshake starts.
  const standin::LoopbackSocket listener = standin::bind_loopback(8);
  auto env = service_env();
  // The kernel completes a TCP connection to a listening socket before anyone accepts it, so the
  // client connects and then waits for a handshake answer. A closed port would be refused at once
  // and test something else.
  env["FACEATTR_BASE_URL"] = "https://127.0.0.1:" + std::to_string(listener.port);
  env["FACEATTR_TIMEOUT"] = "1";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(result.err, std::regex(curl_failures({CURLE_OPERATION_TIMEDOUT})))) << result.err;
}

TEST_F(FaceAttr, ASlowReplyThatKeepsMovingGoesThrough) {
  Reply slow = standin::Server::default_detect_reply();
  // Four pieces of ten bytes, each with a pause, come to 4 x 600 ms = 2.4 s.
  slow.pieces = {10, 10, 10, 10};
  slow.pause = 600ms;  // 2.4 s in all, never a second without a byte
  server_.reply(kDetectPath, slow);
  auto env = service_env();
  // The reply takes longer than this 1 s as a whole, but no gap in it does. The run succeeds only
  // if the timeout counts from the last byte moved, not from the start of the transfer.
  env["FACEATTR_TIMEOUT"] = "1";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
}

TEST_F(FaceAttr, OversizedRepliesAreRefusedWithBoundedMemory) {
  // 65537 bytes, a single byte over the 64 KiB cap, so an off-by-one in the check would show.
  server_.reply(kTokenPath, Reply{.kind = Reply::Kind::kStream, .stream_bytes = (64 << 10) + 1});
  // Far over the 512 KiB cap, so that a reply held in memory before being refused would break the
  // peak memory bound below.
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kStream, .stream_bytes = std::size_t{300} << 20});
  const runner::Result result = run_measured("cat.jpg");
  EXPECT_EQ(result.exit_status, 7);  // it fails again every time
  EXPECT_EQ(result.out, "");
  // Both lines are expected from one run: a refused token reply does not stop it from going on to
  // the detection request.
  EXPECT_EQ(result.err,
            "faceattr: the token reply is larger than 64 KiB\nfaceattr: the detection reply is larger than 512 KiB\n");
  std::printf("peak memory %ld KiB against a 300 MiB reply\n", result.max_rss_kib);
  EXPECT_GT(result.max_rss_kib, 0);
  // The peak is in KiB, so 64 << 10 is 64 MiB and 256 << 10 is 256 MiB, the latter for sanitizers,
  // which need memory of their own. Both are below the 300 MiB sent. Under a launcher the figure
  // would not be the tool's alone, so no upper bound is checked.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) {
    EXPECT_LT(result.max_rss_kib, (sanitized() ? 256 : 64) << 10);
  }
}

TEST_F(FaceAttr, RepliesAtTheSizeLimitsAreTaken) {
  Reply padded_token{.body = R"({"access_token":"t"})"};
  // The JSON is 20 bytes, so 65516 spaces bring the body to exactly 65536. White space after a
  // document is valid JSON and leaves its meaning alone.
  padded_token.body += std::string((64 << 10) - padded_token.body.size(), ' ');
  server_.reply(kTokenPath, padded_token);
  Reply padded_detect = standin::Server::default_detect_reply();
  // The same at 524288 bytes. The subtraction is unsigned: the default body must stay shorter than
  // the limit, or the count would wrap round to a huge one.
  padded_detect.body += std::string((std::size_t{512} << 10) - padded_detect.body.size(), '\n');
  server_.reply(kDetectPath, padded_detect);
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
}

// What the system says when a file cannot be made in `folder`.
std::string why_no_file_in(const std::string& folder) {
  // mkstemp writes the name it chose over the six X's, so it needs a writable buffer and not a
  // literal.
  std::string pattern = folder + "/faceattr-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  // Success is not expected here. The file is removed again, and the text returned is none that
  // strerror gives, so it stands out in the failed comparison.
  if (fd >= 0) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return "(a file could be made)";
  }
  // errno still belongs to mkstemp here; a call placed in between could overwrite it and give the
  // wrong reason.
  return std::strerror(errno);
}

TEST_F(FaceAttr, ASideFileThatCannotBeMadeStopsTheRunAndTouchesNothing) {
  write_file(dir_ / "precious", "keep me");
  // The link leads to an existing file, so a tool that followed it would overwrite "precious". Its
  // content is compared at the end.
  fs::create_symlink(dir_ / "precious", dir_ / "cat.jpg_base64");
  write_file(dir_ / "dog.jpg", image_bytes());
  // A directory in the side file's place makes the creation fail whatever the user's rights, so
  // the case holds for root too.
  fs::create_directory(dir_ / "dog.jpg_base64");
  struct Case {
    std::string image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cat.jpg", "faceattr: cannot create side file cat.jpg_base64: it is a symbolic link\n"},
      {"dog.jpg", "faceattr: cannot create side file dog.jpg_base64: Is a directory\n"},
      // A folder nobody may create files in, whoever runs the tests: the
      // system's own words for why.
      {"/proc/version", "faceattr: cannot create side file /proc/version_base64: " + why_no_file_in("/proc") + "\n"},
  };
  for (const Case& c : cases) {
    const runner::Result result = run_image(c.image);
    EXPECT_EQ(result.exit_status, 3) << c.image;
    EXPECT_EQ(result.out, "");
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // message ends in a line feed, so the count of one below rules out a second line.
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_EQ(read_file(dir_ / "precious"), "keep me");
  EXPECT_TRUE(requests_to(kDetectPath).empty());
}

TEST_F(FaceAttr, AFailedWriteToStandardOutputEndsWithStatus6) {
  runner::Options options = options_for({"cat.jpg"});
  // /dev/full opens normally and fails each write with ENOSPC. The error may therefore surface
  // only when buffered output is flushed, and the tool has to check for it there as well.
  options.stdout_path = "/dev/full";
  runner::Result full = run(options);
  EXPECT_EQ(full.exit_status, 6);
  EXPECT_EQ(full.err, "faceattr: cannot write to standard output: No space left on device\n");

  // The options are used again, so the path is cleared before the closed pipe takes its place as
  // standard output.
  options.stdout_path.clear();
  options.stdout_closed_pipe = true;
  runner::Result closed = run(options);
  // By default SIGPIPE would kill the process without a word. An exit status and a message are
  // possible only if the tool gets EPIPE from the write instead.
  EXPECT_EQ(closed.exit_status, 6);
  EXPECT_EQ(closed.err, "faceattr: cannot write to standard output: Broken pipe\n");

  for (const char* option : {"--help", "--version"}) {
    runner::Options answer = options_for({option});
    answer.stdout_path = "/dev/full";
    const runner::Result result = run(answer);
    EXPECT_EQ(result.exit_status, 6) << option;
    EXPECT_EQ(result.err, "faceattr: cannot write to standard output: No space left on device\n") << option;
  }
}

// A variable that is set but empty counts as unset: the file's value holds.
TEST_F(FaceAttr, AnEmptyEnvironmentVariableLeavesTheFilesValue) {
  write_file(dir_ / "config", std::string("client_id = ") + kClientId + "\n");
  auto env = service_env();
  // The client id now has two sources, the file with the real value and the environment with an
  // empty one.
  env["FACEATTR_CONFIG"] = (dir_ / "config").string();
  env["FACEATTR_CLIENT_ID"] = "";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The target shows which id was sent, and comparing the whole list also checks that the token
  // was asked for just once.
  EXPECT_EQ(requests_to(kTokenPath), std::vector<std::string>{kTokenTarget});
}

TEST_F(FaceAttr, ABadSettingsFileNamesItsLineButNeverTheSecret) {
  const std::string config = (dir_ / "config").string();
  // The first line is well formed and the second lacks its "=", so the number reported must be 2.
  // The faulty line holds the secret, which would leak if the message quoted the line.
  write_file(config, "base_url = https://h\nclient_secret " + std::string(kSecret) + "\n");
  const runner::Result result = run({"cat.jpg"}, {{"FACEATTR_CONFIG", config}});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "faceattr: " + config + ":2: expected \"key = value\"\n");
  // The settings are rejected before anything goes over the network.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FaceAttr, HostileDetectionRepliesNeitherCrashNorHang) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string out;  // "*" : anything that begins "data:"
  };
  // The s suffix on some bodies keeps their embedded zero bytes; without it the string would end
  // at the first one. The two nesting cases lie on either side of cJSON's limit of 1000 levels:
  // 5000 cannot be parsed and prints nothing, 900 is accepted.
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
    // The deeply nested reply prints at great length, so only its beginning is compared.
    if (c.out == "*") {
      EXPECT_EQ(result.out.rfind("data:{\n", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(result.out, c.out) << c.name;
    }
  }
}

TEST_F(FaceAttr, AHostileTokenReplyIsNoToken) {
  // 60000 bytes stay under the 64 KiB cap, so it is the parser that turns this reply down and not
  // the size check.
  server_.reply(kTokenPath, Reply{.body = std::string(60000, '{')});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 4);
  // The message quotes only the first 100 characters and then "...", so a long reply cannot flood
  // the terminal.
  EXPECT_EQ(result.err,
            "faceattr: no access token: the token reply (HTTP 200) is not JSON: " + std::string(100, '{') + "...\n");
  // Detection is still requested, once, with an empty token.
  EXPECT_EQ(requests_to(kDetectPath), std::vector<std::string>{"/rest/2.0/face/v3/detect?access_token="});
}

TEST_F(FaceAttr, BrokenTransfersGiveCurlsMessageAndNothingOnStdout) {
  standin::Server other;  // its certificate is not the one trusted
  standin::Server not_http;
  // Both paths answer with bytes that are not HTTP, so neither the token request nor the detection
  // request can succeed.
  not_http.reply(kTokenPath, Reply{.kind = Reply::Kind::kRaw, .body = "SSH-2.0-OpenSSH_9.2\r\n"});
  not_http.reply(kDetectPath, Reply{.kind = Reply::Kind::kRaw, .body = "SSH-2.0-OpenSSH_9.2\r\n"});
  struct Case {
    const char* name;
    std::string base_url;
    std::vector<CURLcode> codes;
    // Holds for the cases that give no status; the untrusted certificate overrides it with 7.
    int status = 4;
  };
  const std::vector<Case> cases = {
      {"not HTTP", not_http.base_url(), {CURLE_UNSUPPORTED_PROTOCOL, CURLE_WEIRD_SERVER_REPLY}},
      // It fails again every time: a status of its own.
      {"untrusted certificate", other.base_url(), {CURLE_PEER_FAILED_VERIFICATION}, 7},
      {"refused", "https://127.0.0.1:" + std::to_string(standin::closed_port()), {CURLE_COULDNT_CONNECT}},
      // A label longer than 63 bytes: the resolver refuses the name itself,
      // with no query sent to any name server.
      {"no such host", "https://" + std::string(64, 'a') + ".invalid", {CURLE_COULDNT_RESOLVE_HOST}},
  };
  for (const Case& c : cases) {
    // Under qemu-user the emulated resolver spins on such a name.
    if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr && c.name == std::string("no such host")) continue;
    // The other settings come from a working environment, and only the base URL changes from case
    // to case.
    auto env = service_env(not_http);
    env["FACEATTR_BASE_URL"] = c.base_url;
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // regex_match must cover the whole of standard error, so an extra line fails the case just as
    // a wrong code does.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(curl_failures(c.codes)))) << c.name << ": " << result.err;
  }
}

// The secret key goes out only over TLS 1.2 or later, to a server whose
// certificate names the host it was asked for.
TEST_F(FaceAttr, OnlyTls12OrLaterToTheNamedHostIsSpoken) {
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
  };
  for (const Case& c : cases) {
    // A new server for each case starts with no recorded requests, so the two counted below are
    // this run's token and detection requests.
    standin::Server server(c.server);
    const runner::Result result = run({"cat.jpg"}, service_env(server));
    if (!c.refused) {
      EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
      EXPECT_EQ(server.requests().size(), 2u) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_status, 7) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // Either code will do: a failed handshake and a certificate that does not fit the host are
    // reported differently.
    const std::string failed = curl_failures({CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION});
    EXPECT_TRUE(std::regex_match(result.err, std::regex(failed))) << c.name << ": " << result.err;
    // No HTTP request arrived, so the connection was given up before the secret key could be sent.
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST_F(FaceAttr, RedirectsAreNotFollowed) {
  // The redirect carries a JSON body of its own. It is printed like any other reply, and the
  // status is 5 because its error_msg is not SUCCESS.
  server_.reply(
      kDetectPath,
      Reply{.status = 302, .body = R"({"error_msg":"moved"})", .headers = "Location: /rest/2.0/face/v3/elsewhere\r\n"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.out, "data:{\n\t\"error_msg\":\t\"moved\"\n}\n");
  // The location is on the same server, so a redirect that was followed would be recorded here.
  EXPECT_EQ(requests_to("/rest/2.0/face/v3/elsewhere").size(), 0u);
}

}  // namespace
}  // namespace e2e
