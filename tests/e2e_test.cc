// The whole program against the local stand-in of the service: what goes on
// the wire, what reaches stdout and stderr, the exit status and the side file.
#include <algorithm>
#include <functional>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

TEST_F(FaceAttr, SendsBothRequestsByteForByteAndPrintsTheReply) {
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
  // L + k + 94 bytes for L characters with k line feeds.
  EXPECT_EQ(requests[1].body.size(), sizeof kImageBase64 - 1 + 2 + 94);
  EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64);
}

TEST_F(FaceAttr, RepliesDeliveredInPiecesAreTakenWhole) {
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

TEST_F(FaceAttr, WrongArgumentCountPrintsUsageAndDoesNothing) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"cat.jpg", "dog.jpg"}}) {
    const runner::Result result = run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, runner::program() + " image_file\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64"));
}

TEST_F(FaceAttr, BadSettingsStopTheRunBeforeAnything) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;  // empty: the setting is left out
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no base_url", "FACEATTR_BASE_URL", "", "faceattr: base_url is not set; set FACEATTR_BASE_URL or base_url in "},
      {"no client_id", "FACEATTR_CLIENT_ID", "", "faceattr: client_id is not set; set FACEATTR_CLIENT_ID"},
      {"no secret", "FACEATTR_CLIENT_SECRET", "", "faceattr: client_secret is not set; set FACEATTR_CLIENT_SECRET"},
      {"plain http", "FACEATTR_BASE_URL", "http://127.0.0.1:1", "faceattr: base_url uses plain http"},
      {"a path", "FACEATTR_BASE_URL", server_.base_url() + "/x", "faceattr: base_url must not carry a path"},
      {"bad timeout", "FACEATTR_TIMEOUT", "0", "faceattr: timeout must be a whole number"},
      {"no CA file", "FACEATTR_CA_FILE", "/nonexistent/ca.pem",
       "faceattr: ca_file /nonexistent/ca.pem cannot be read: No such file or directory\n"},
      {"port 0", "FACEATTR_BASE_URL", "https://127.0.0.1:0", "faceattr: base_url has a port outside 1 to 65535"},
      {"port 65536", "FACEATTR_BASE_URL", "https://127.0.0.1:65536",
       "faceattr: base_url has a port outside 1 to 65535"},
      // Opened without blocking: a FIFO never stalls the run.
      {"FIFO settings file", "FACEATTR_CONFIG", (dir_ / "fifo").string(), "faceattr: cannot read settings file "},
      // Nor does a CA file that is no file of certificates; devices through
      // links in the test's folder.
      {"FIFO CA file", "FACEATTR_CA_FILE", (dir_ / "fifo").string(),
       "faceattr: ca_file " + (dir_ / "fifo").string() + " cannot be read: it is not a regular file"},
      {"folder as CA file", "FACEATTR_CA_FILE", dir_.string(),
       "faceattr: ca_file " + dir_.string() + " cannot be read: "},
      {"/dev/zero as CA file", "FACEATTR_CA_FILE", (dir_ / "zero").string(),
       "faceattr: ca_file " + (dir_ / "zero").string() + " cannot be read: it is not a regular file"},
      {"/dev/null as CA file", "FACEATTR_CA_FILE", (dir_ / "null").string(),
       "faceattr: ca_file " + (dir_ / "null").string() + " cannot be read: it is not a regular file"},
      {"no SSL_CERT_FILE", "SSL_CERT_FILE", "/nonexistent/ca.pem",
       "faceattr: SSL_CERT_FILE /nonexistent/ca.pem cannot be read: "},
      {"SSL_CERT_DIR a file", "SSL_CERT_DIR", (dir_ / "cat.jpg").string(),
       "faceattr: SSL_CERT_DIR " + (dir_ / "cat.jpg").string() + " cannot be read: "},
  };
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink("/dev/null", dir_ / "null");
  for (const Case& c : cases) {
    auto env = service_env();
    if (c.value.empty()) {
      env.erase(c.key);
    } else {
      env[c.key] = c.value;
    }
    // OpenSSL's variables count only without a CA setting.
    if (c.key.starts_with("SSL_")) env.erase("FACEATTR_CA_FILE");
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << c.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64"));
}

TEST_F(FaceAttr, SettingsComeFromTheFileWhenTheEnvironmentLacksThem) {
  auto env = service_env();
  // With the byte-order mark that editors on phones write.
  write_file(dir_ / "config", "\xEF\xBB\xBF# faceattr\nbase_url = " + env["FACEATTR_BASE_URL"] +
                                  "/\nclient_id=" + kClientId + "\n  client_secret =  " + kSecret +
                                  "  \nca_file = " + server_.ca_file() + "\n");
  ::chmod((dir_ / "config").c_str(), 0600);
  const runner::Result result = run({"cat.jpg"}, {{"FACEATTR_CONFIG", (dir_ / "config").string()}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(requests_to(kTokenPath), std::vector<std::string>{kTokenTarget});
}

// Nothing is sent, the secret key least of all, for a run that cannot succeed.
TEST_F(FaceAttr, WhatIsNoReadableImageStopsTheRunBeforeAnyRequest) {
  fs::create_directory(dir_ / "folder.jpg");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
  // A device, reached through a link in the test's folder, so that a side
  // file would be made there too, never beside the device.
  fs::create_symlink("/dev/null", dir_ / "device.jpg");
  write_file(dir_ / "empty.jpg", "");
  struct Case {
    std::string image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing.jpg", "faceattr: cannot read image missing.jpg: No such file or directory\n"},
      {"", "faceattr: cannot read image : No such file or directory\n"},
      {"folder.jpg", "faceattr: cannot read image folder.jpg: it is a directory\n"},
      {"pipe.jpg", "faceattr: cannot read image pipe.jpg: it is not a regular file\n"},
      {"device.jpg", "faceattr: cannot read image device.jpg: it is not a regular file\n"},
      // The service would refuse it, after the secret went out.
      {"empty.jpg", "faceattr: image empty.jpg is empty\n"},
      // A name that would clear the screen and write a line of its own.
      {"\x1b[2J\nfaceattr: ok.jpg", "faceattr: cannot read image ?[2J?faceattr: ok.jpg: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const runner::Result result = run_image(c.image);
    EXPECT_EQ(result.exit_status, 3) << c.image;
    EXPECT_EQ(result.out, "") << c.image;
    EXPECT_EQ(result.err, c.message) << c.image;
    const std::string side = c.image + "_base64";
    EXPECT_FALSE(fs::exists(dir_ / side)) << c.image;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Status 4 for a failed transfer, 7 for refused keys, 8 for a busy service.
TEST_F(FaceAttr, ATokenFailureStillSendsTheDetectionRequestAndEndsWithItsStatus) {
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

TEST_F(FaceAttr, DetectionRepliesThatAreNotJsonOrNotSuccessEndWithStatus5) {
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
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, c.reply);
    const runner::Result result = run_image();
    EXPECT_EQ(result.exit_status, 5) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

TEST_F(FaceAttr, ADetectionReplyWithAnErrorStatusIsPrintedButIsNoSuccess) {
  server_.reply(kDetectPath, Reply{.status = 500, .body = R"( {"error_msg":"SUCCESS"} trailing junk)"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.out, "data:{\n\t\"error_msg\":\t\"SUCCESS\"\n}\n");
  EXPECT_EQ(result.err, "faceattr: the service answered HTTP 500: SUCCESS\n");
}

TEST_F(FaceAttr, AFailedDetectionTransferPrintsNothingAndEndsWithStatus4) {
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kCut, .body = R"({"error_msg":"SUCCESS","result":{}})"});
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(result.err,
                               std::regex(curl_failure("detection request", {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}))))
      << result.err;
}

TEST_F(FaceAttr, ImagePathsReachTheToolAsOneFileAndNameTheSideFile) {
  fs::create_directory(dir_ / "sub dir");
  const std::vector<std::string> paths = {
      "my photo;$(touch pwned)|`x`.jpg",
      "-n",  // would be an option of the tool
      "-",   // would be standard input
      "sub dir/a path longer than twenty-four bytes.jpg",
      (dir_ / "absolute.jpg").string(),
  };
  for (const std::string& path : paths) {
    const fs::path image = fs::path(path).is_absolute() ? fs::path(path) : dir_ / path;
    write_file(image, image_bytes());
    const std::size_t before = server_.requests().size();
    const runner::Result result = run_image(path);
    EXPECT_EQ(result.exit_status, 0) << path << ": " << result.err;
    EXPECT_EQ(read_file(image.string() + "_base64"), kImageBase64) << path;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2) << path;
    EXPECT_EQ(requests.back().body, kExpectedBody) << path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FaceAttr, AStaleLongerSideFileIsTruncatedFirst) {
  write_file(dir_ / "cat.jpg_base64", std::string(10000, 'Z'));
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64);
  EXPECT_EQ(server_.requests().back().body, kExpectedBody);
}

TEST_F(FaceAttr, ValuesArePercentEncodedIntoTheUrls) {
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

TEST_F(FaceAttr, BothRequestsGoOverOneConnection) {
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.connections(), 1);
}

// The body streams from the side file: memory does not grow with the image.
TEST_F(FaceAttr, ALargeImageStreamsWithinSmallMemory) {
  const fs::path image = dir_ / "large.jpg";
  {
    // Sparse, but for a few bytes that give its text some variety.
    std::ofstream out(image, std::ios::binary);
    for (std::size_t at = 0; at < (std::size_t{240} << 20); at += std::size_t{7} << 20) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "\x01\x02\xff";
    }
    out.seekp((std::streamoff{240} << 20) - 1);
    out << '\0';
  }
  const runner::Result result = run_measured("large.jpg");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string side = read_file(dir_ / "large.jpg_base64");
  const auto k = static_cast<std::size_t>(std::count(side.begin(), side.end(), '\n'));
  const std::string body = server_.requests().back().body;
  ASSERT_EQ(body.size(), side.size() + k + 94);
  EXPECT_EQ(body.substr(0, 13), "{\n\t\"image\":\t\"");
  EXPECT_EQ(body.substr(13, 78), side.substr(0, 76) + "\\n");
  const std::string expected(kExpectedBody);
  const std::string end = expected.substr(expected.rfind("\\n"));
  EXPECT_EQ(body.substr(body.size() - end.size()), end);
  std::printf("peak memory %ld KiB for a body of %zu MiB\n", result.max_rss_kib, body.size() >> 20);
  EXPECT_GT(result.max_rss_kib, 0);
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr && !sanitized()) {
    EXPECT_LT(result.max_rss_kib, 64 << 10);
  }
}

// Byte for byte, around the tool's line length: a line short of it, one
// exactly full, two exactly full and one over. (An empty image is refused.)
TEST_F(FaceAttr, BodiesAroundTheToolsLineLengthGoOutByteForByte) {
  for (std::size_t size : {56, 57, 114, 115}) {
    const std::string name = "image" + std::to_string(size);
    write_file(dir_ / name, image_bytes().substr(0, size) + std::string(size > 100 ? size - 100 : 0, 'x'));
    const runner::Result result = run_image(name);
    ASSERT_EQ(result.exit_status, 0) << size << ": " << result.err;
    std::string escaped;
    for (char c : read_file(dir_ / (name + "_base64"))) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_EQ(server_.requests().back().body,
              "{\n\t\"image\":\t\"" + escaped +
                  "\",\n\t\"image_type\":\t\"BASE64\",\n\t\"face_field\":\t\"facetype,gender,age,beauty,emotion\"\n}")
        << size;
  }
}

// A side file that changes under the upload ends the run with status 3,
// and no whole body reaches the server.
// The shared connection is closed by the server halfway through the body:
// libcurl sends the request again on a new connection, from the body's
// first byte.
TEST_F(FaceAttr, ARequestSentAgainSendsTheWholeBodyAgain) {
  const std::string image(std::size_t{4} << 20, 'x');
  write_file(dir_ / "big.jpg", image);
  server_.cut_bodies(1);
  const runner::Result result = run_image("big.jpg");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(server_.connections(), 2);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string escaped;
  for (const char c : read_file(dir_ / "big.jpg_base64")) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // kExpectedBody with this image's text in place of the small one's.
  std::string expected = kExpectedBody;
  const std::size_t text_at = std::string_view("{\n\t\"image\":\t\"").size();
  expected.replace(text_at, expected.find("\",\n\t\"image_type\"") - text_at, escaped);
  EXPECT_EQ(requests[1].body.size(), escaped.size() + 94);
  const auto differs =
      std::mismatch(expected.begin(), expected.end(), requests[1].body.begin(), requests[1].body.end());
  EXPECT_TRUE(differs.first == expected.end() && differs.second == requests[1].body.end())
      << "the body sent again differs from byte " << (differs.first - expected.begin());
}

TEST_F(FaceAttr, ASideFileThatChangesDuringTheUploadEndsTheRun) {
  // A body larger than the sockets' buffers, so that the upload waits for
  // the server while the file changes.
  write_file(dir_ / "big.jpg", std::string(std::size_t{8} << 20, 'x'));
  const fs::path side = dir_ / "big.jpg_base64";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool cut;  // the server closes the connection halfway, so the body must start again
  };
  const std::vector<Case> cases = {
      {"appended", [&] { std::ofstream(side, std::ios::app) << "QUJD\n"; }, false},
      {"cut short", [&] { fs::resize_file(side, fs::file_size(side) / 2); }, false},
      // Only the file's time tells this one.
      {"changed in place, same size",
       [&] {
         std::fstream file(side, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-10, std::ios::end);
         file << "QUJDQUJD";
       },
       false},
      // One line end fewer: the text escapes shorter than counted.
      {"changed in place, same size, fewer escapes",
       [&] {
         std::fstream file(side, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-1, std::ios::end);
         file << "A";
       },
       false},
      {"changed before the body starts again", [&] { std::ofstream(side, std::ios::app) << "QUJD\n"; }, true},
  };
  for (const Case& c : cases) {
    standin::Server server;
    server.hold_bodies();
    if (c.cut) server.cut_bodies(1);
    runner::Options options = options_for({"big.jpg"}, service_env(server));
    options.watch = [&](pid_t) {
      if (server.waiting() == 0) return false;
      c.change();
      server.release();
      return true;
    };
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 3) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "faceattr: side file big.jpg_base64 changed while it was read\n") << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u) << c.name << ": never a whole detection request";
    // What cannot be sent again whole is not sent again: the token
    // request's head and the first detection request's, no more.
    EXPECT_EQ(server.heads(), 2) << c.name;
  }
}

}  // namespace
}  // namespace e2e
