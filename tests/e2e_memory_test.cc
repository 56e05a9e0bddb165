// Memory bounds: replies over their caps refused, replies at them taken,
// header lines capped, and a large image streamed in small memory.
#include <algorithm>
#include <array>
#include <chrono>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Memory = FaceAttr;

TEST_F(Memory, OversizedRepliesAreRefusedWithBoundedMemory) {
  server_.reply(kTokenPath, Reply{.kind = Reply::Kind::kStream, .stream_bytes = (64 << 10) + 1});
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kStream, .stream_bytes = std::size_t{300} << 20});
  const runner::Result result = run_measured("cat.jpg");
  EXPECT_EQ(result.exit_status, 7);  // it fails again every time
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "faceattr: the token reply is larger than 64 KiB\nfaceattr: the detection reply is larger than 512 KiB\n");
  std::printf("peak memory %ld KiB against a 300 MiB reply\n", result.max_rss_kib);
  EXPECT_GT(result.max_rss_kib, 0);
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) {
    EXPECT_LT(result.max_rss_kib, (sanitized() ? 256 : 64) << 10);
  }
}

TEST_F(Memory, RepliesAtTheSizeLimitsAreTaken) {
  Reply padded_token{.body = R"({"access_token":"t"})"};
  padded_token.body += std::string((64 << 10) - padded_token.body.size(), ' ');
  server_.reply(kTokenPath, padded_token);
  Reply padded_detect = standin::Server::default_detect_reply();
  padded_detect.body += std::string((std::size_t{512} << 10) - padded_detect.body.size(), '\n');
  server_.reply(kDetectPath, padded_detect);
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
}

TEST_F(Memory, HeaderAndTrailerLinesAreCappedAndEndTheTransferAtOnce) {
  std::string many_headers;
  while (many_headers.size() <= (256 << 10)) many_headers += "X-Padding: " + std::string(1000, 'h') + "\r\n";
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    std::string err;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"endless trailers", kDetectPath,
       Reply{.kind = Reply::Kind::kEndlessTrailers, .body = standin::Server::default_detect_reply().body},
       "faceattr: the detection reply's header lines are larger than 256 KiB\n", ""},
      {"headers over 256 KiB", kTokenPath, Reply{.body = R"({"access_token":"t"})", .headers = many_headers},
       "faceattr: the token reply's header lines are larger than 256 KiB\n", kExpectedOut},
      // A chunked reply with a few trailers is taken as it should be.
      {"chunked with trailers", kDetectPath,
       Reply{.body = standin::Server::default_detect_reply().body,
             .pieces = {7, 30},
             .chunked = true,
             .trailers = "X-Checksum: 1\r\nX-Took: 2\r\n"},
       "", kExpectedOut},
  };
  for (const Case& c : cases) {
    standin::Server server;
    server.reply(c.path, c.reply);
    const auto start = std::chrono::steady_clock::now();
    const runner::Result result = run({"cat.jpg"}, service_env(server), true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(result.exit_status, c.err.empty() ? 0 : 7) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) {
      EXPECT_LT(result.max_rss_kib, (sanitized() ? 256 : 64) << 10) << c.name;
    }
  }
}

// The cheapest JSON for the parser to grow on, as large as a reply may be.
// The largest reply taken, of the tiniest values, in every output: the
// table of as many faces stays within the bound as well.
// The default output of a deeply nested reply is hundreds of times its
// size (each line indented a tab a level): it is written as it is made, and
// memory stays under 64 MiB while 80 MB go out.
TEST_F(Memory, TheFormattedPrintOfADeepReplyIsWrittenAsItIsMade) {
  // What it is about, the memory, is measured only natively: an emulator or
  // the sanitizers would only take minutes to print 250 MB.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr || sanitized()) {
    GTEST_SKIP() << "memory is measured on a native build without sanitizers";
  }
  const std::size_t depth = 990;  // cJSON takes 1000 levels
  // Many small members of an object, and many empty objects in an array,
  // deep down.
  for (const auto& [open, first, more, close] : {std::array<std::string, 4>{"{", R"("b":0)", R"(,"b":0)", "}"},
                                                 std::array<std::string, 4>{"[", "{}", ",{}", "]"}}) {
    std::string body;
    for (std::size_t i = 0; i < depth; ++i) body += R"({"a":)";
    body += open + first;
    while (body.size() + more.size() + depth + 1 <= (std::size_t{512} << 10)) body += more;
    body += close + std::string(depth, '}');
    server_.reply(kDetectPath, Reply{.body = body});
    runner::Options options = options_for({"cat.jpg"});
    write_file(dir_ / "printed", "");
    options.stdout_path = (dir_ / "printed").string();
    options.measure_memory = true;
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 5) << open << ": " << result.err;  // no SUCCESS in it
    const std::uintmax_t printed = fs::file_size(dir_ / "printed");
    EXPECT_GT(printed, std::uintmax_t{80} << 20) << open;
    std::printf("peak memory %ld KiB printing %ju MiB\n", result.max_rss_kib, printed >> 20);
    EXPECT_GT(result.max_rss_kib, 0);
    EXPECT_LT(result.max_rss_kib, 64 << 10) << open;
  }
}

TEST_F(Memory, AReplyOfTinyValuesKeepsMemoryUnder64MiB) {
  const std::size_t limit = std::size_t{512} << 10;
  const auto filled = [&](const std::string& head, const std::string& first, const std::string& more,
                          const std::string& tail) {
    std::string body = head + first;
    while (body.size() + more.size() + tail.size() <= limit) body += more;
    return body + tail;
  };
  struct Case {
    const char* name;
    std::string body;
    const char* output;
    int status;
    std::string out_starts;
  };
  const std::string zeros = filled("[", "0", ",0", "]");
  const std::string zero_faces = filled(R"({"error_msg":"SUCCESS","result":{"face_list":[)", "0", ",0", "]}}");
  const std::string empty_faces = filled(R"({"error_msg":"SUCCESS","result":{"face_list":[)", "{}", ",{}", "]}}");
  const std::vector<Case> cases = {
      {"zeros", zeros, "data", 5, "data:[0, 0, 0"},
      {"zeros", zeros, "json", 5, "[0,0,0"},
      {"zeros", zeros, "table", 5, "[0,0,0"},
      {"faces of zeros", zero_faces, "table", 0, "FACE    TYPE  GENDER  AGE  BEAUTY  EMOTION  BOX"},
      {"empty faces", empty_faces, "table", 0, "FACE    TYPE  GENDER  AGE  BEAUTY  EMOTION  BOX"},
      {"empty faces", empty_faces, "data", 0, "data:{"},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, Reply{.body = c.body});
    auto env = service_env();
    env["FACEATTR_OUTPUT"] = c.output;
    const runner::Result result = run({"cat.jpg"}, env, /*measure_memory=*/true);
    const std::string name = std::string(c.name) + " as " + c.output;
    EXPECT_EQ(result.exit_status, c.status) << name << ": " << result.err;
    EXPECT_EQ(result.out.rfind(c.out_starts, 0), 0u) << name;
    std::printf("peak memory %ld KiB on a 512 KiB reply of %s\n", result.max_rss_kib, name.c_str());
    EXPECT_GT(result.max_rss_kib, 0);
    if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr && !sanitized()) {
      EXPECT_LT(result.max_rss_kib, 64 << 10) << name;
    }
  }
}

// The body streams from the side file: memory does not grow with the image.
// Its body, a little over twice the bound, could not be held once.
TEST_F(Memory, ALargeImageStreamsWithinSmallMemory) {
  const fs::path image = dir_ / "large.jpg";
  constexpr std::size_t kImageSize = std::size_t{100} << 20;
  {
    // Sparse, but for a few bytes that give its text some variety.
    std::ofstream out(image, std::ios::binary);
    for (std::size_t at = 0; at < kImageSize; at += std::size_t{7} << 20) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "\x01\x02\xff";
    }
    out.seekp(static_cast<std::streamoff>(kImageSize) - 1);
    out << '\0';
  }
  const runner::Result result = run_measured("large.jpg");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto requests = server_.requests();
  const std::string& body = requests.back().body;
  ASSERT_GT(body.size(), std::size_t{128} << 20);
  EXPECT_TRUE(body == expected_body(read_file(dir_ / "large.jpg_base64")));
  std::printf("peak memory %ld KiB for a body of %zu MiB\n", result.max_rss_kib, body.size() >> 20);
  EXPECT_GT(result.max_rss_kib, 0);
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr && !sanitized()) {
    EXPECT_LT(result.max_rss_kib, 64 << 10);
  }
}

}  // namespace
}  // namespace e2e
