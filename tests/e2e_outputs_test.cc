// What standard output and a terminal show: the three outputs, a failed
// write, and the progress line of an upload.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class Outputs : public FaceAttr {
 protected:
  // What one output prints of the reply the server gives.
  struct Printed {
    const char* output;
    std::string out;
  };
  // Runs faceattr once an output; each succeeds and prints what it should.
  void expect_printed(const std::vector<Printed>& cases) {
    for (const Printed& c : cases) {
      auto env = service_env();
      env["FACEATTR_OUTPUT"] = c.output;
      const runner::Result result = run({"cat.jpg"}, env);
      EXPECT_EQ(result.exit_status, 0) << c.output << ": " << result.err;
      EXPECT_EQ(result.out, c.out) << c.output;
    }
  }
};

class SlowUpload : public FaceAttr {
 protected:
  void SetUp() override {
    FaceAttr::SetUp();
    // About 2.7 MB of body, taken 16 KiB at a time every 10 ms.
    std::string image(std::size_t{2} << 20, 'x');
    write_file(dir_ / "big.jpg", image);
    server_.throttle_reads(std::chrono::milliseconds(10));
  }
  runner::Result run_slow(bool on_terminal) {
    runner::Options options = options_for({"big.jpg"});
    options.on_terminal = on_terminal;
    return run(options);
  }
};

// For scripts, the json output: the reply alone, one line of compact JSON,
// as `| jq` wants it. For people, the table output: the faces as a table;
// what is not a detection result is printed as with the json output. The
// statuses and messages are those of the default output.
TEST_F(Outputs, TheJsonAndTableOutputsShowTheReplyForScriptsAndForPeople) {
  struct Case {
    const char* output;
    const char* name;
    Reply reply;
    int status;
    std::string out;
    std::string err;
  };
  const std::string refused = "faceattr: the service refused the request (HTTP 200): error 222202: pic not has face\n";
  const std::string not_json = "faceattr: the detection reply (HTTP 502) is not JSON: <html>\n";
  const std::vector<Case> cases = {
      {"json", "success", standin::Server::default_detect_reply(), 0,
       R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,"face_list":[{"age":25,"gender":{"type":"female"},"beauty":71.5}]}})"
       "\n",
       ""},
      {"json", "refusal", Reply{.body = R"( {"error_code":222202, "error_msg":"pic not has face"} )"}, 5,
       "{\"error_code\":222202,\"error_msg\":\"pic not has face\"}\n", refused},
      {"json", "not JSON", Reply{.status = 502, .body = "<html>"}, 5, "", not_json},
      {"table", "one face", standin::Server::example_detect_reply(), 0,
       "FACE  TYPE        GENDER       AGE  BEAUTY  EMOTION     BOX (left,top width x height)\n"
       "1     human 0.99  female 0.98  28   72.35   happy 0.91  118,96 204x198\n",
       ""},
      {"table", "a face with little in it", standin::Server::default_detect_reply(), 0,
       "FACE  TYPE  GENDER  AGE  BEAUTY  EMOTION  BOX (left,top width x height)\n"
       "1     -     female  25   71.50   -        -\n",
       ""},
      {"table", "no face",
       Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":0,"face_list":[]}})"}, 0,
       "no face found\n", ""},
      {"table", "refusal", Reply{.body = R"({"error_code":222202,"error_msg":"pic not has face","result":null})"}, 5,
       "{\"error_code\":222202,\"error_msg\":\"pic not has face\",\"result\":null}\n", refused},
      {"table", "not JSON", Reply{.status = 502, .body = "<html>"}, 5, "", not_json},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, c.reply);
    auto env = service_env();
    env["FACEATTR_OUTPUT"] = c.output;
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, c.status) << c.output << ", " << c.name;
    EXPECT_EQ(result.out, c.out) << c.output << ", " << c.name;
    EXPECT_EQ(result.err, c.err) << c.output << ", " << c.name;
  }
  // From the settings file as well; an unknown format stops the run.
  const fs::path config = dir_ / "config";
  write_file(config, "output = json\n");
  auto env = service_env();
  env["FACEATTR_CONFIG"] = config.string();
  server_.reply(kDetectPath, standin::Server::default_detect_reply());
  EXPECT_EQ(run({"cat.jpg"}, env).out.rfind("{\"error_code\":0,", 0), 0u);
  env["FACEATTR_OUTPUT"] = "yaml";
  const runner::Result unknown = run({"cat.jpg"}, env);
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.err, "faceattr: output must be data, json or table\n");
}

// Every output prints the reply as the service sent it, less what could
// steer the terminal and less the secret and the token, which a reply may
// echo (and a script would then write into every file it keeps).
TEST_F(Outputs, EveryOutputShowsTheReplyAsSentLessSecretsAndControls) {
  const std::string body = R"({"log_id":1234567890123456789,"error_code":0,"error_msg":"SUCCESS bad )" +
                           std::string(kSecret) +
                           R"( tok 24.test-token","result":{"face_num":1,"face_list":[)"
                           R"({"face_type":{"type":"\u202ehuman"},"gender":")" +
                           std::string(kSecret) + R"("}]}})";
  server_.reply(kDetectPath, Reply{.body = body});
  expect_printed({
      {"data",
       "data:{\n\t\"log_id\":\t1234567890123456789,\n\t\"error_code\":\t0,\n\t\"error_msg\":\t\"SUCCESS bad ******** "
       "tok ********\",\n\t\"result\":\t{\n\t\t\"face_num\":\t1,\n\t\t\"face_list\":\t[{\n\t\t\t\t\"face_type\":\t{\n"
       "\t\t\t\t\t\"type\":\t\"\\u202ehuman\"\n\t\t\t\t},\n\t\t\t\t\"gender\":\t\"********\"\n\t\t\t}]\n\t}\n}\n"},
      {"json",
       R"({"log_id":1234567890123456789,"error_code":0,"error_msg":"SUCCESS bad ******** tok ********","result":)"
       R"({"face_num":1,"face_list":[{"face_type":{"type":"\u202ehuman"},"gender":"********"}]}})"
       "\n"},
      {"table",
       "FACE  TYPE    GENDER    AGE  BEAUTY  EMOTION  BOX (left,top width x height)\n"
       "1     ?human  ********  -    -       -        -\n"},
  });
}

// A string with a zero byte in it is printed whole, as the service sent it,
// a member's name as its value, in every output.
TEST_F(Outputs, AStringWithAZeroByteIsShownWhole) {
  server_.reply(kDetectPath, Reply{.body = R"({"error_msg":"SUCCESS","a":"abc\u0000def","k\u0000ey":1,)"
                                           R"("result":{"face_list":[{"gender":{"type":"fe\u0000male"}}]}})"});
  expect_printed({
      {"data",
       "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"a\":\t\"abc\\u0000def\",\n\t\"k\\u0000ey\":\t1,\n"
       "\t\"result\":\t{\n\t\t\"face_list\":\t[{\n\t\t\t\t\"gender\":\t{\n\t\t\t\t\t\"type\":\t\"fe\\u0000male\"\n"
       "\t\t\t\t}\n\t\t\t}]\n\t}\n}\n"},
      {"json", R"({"error_msg":"SUCCESS","a":"abc\u0000def","k\u0000ey":1,"result":{"face_list":[{"gender":)"
               R"({"type":"fe\u0000male"}}]}})"
               "\n"},
      {"table",
       "FACE  TYPE  GENDER   AGE  BEAUTY  EMOTION  BOX (left,top width x height)\n"
       "1     -     fe?male  -    -       -        -\n"},
  });
}

TEST_F(Outputs, AFailedWriteToStandardOutputEndsWithStatus6) {
  runner::Options options = options_for({"cat.jpg"});
  options.stdout_path = "/dev/full";
  runner::Result full = run(options);
  EXPECT_EQ(full.exit_status, 6);
  EXPECT_EQ(full.err, "faceattr: cannot write to standard output: No space left on device\n");

  options.stdout_path.clear();
  options.stdout_closed_pipe = true;
  runner::Result closed = run(options);
  EXPECT_EQ(closed.exit_status, 6);
  EXPECT_EQ(closed.err, "faceattr: cannot write to standard output: Broken pipe\n");

  // Closed outright: the reply could go nowhere, so nothing is sent. (An
  // emulator would take the free descriptor for files of its own first.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) {
    runner::Options shut = options_for({"cat.jpg"});
    shut.wrapper = {"sh", "-c", "exec \"$@\" >&-", "sh"};
    const runner::Result none = run(shut);
    EXPECT_EQ(none.exit_status, 6);
    EXPECT_EQ(none.err, "faceattr: standard output is closed\n");
    EXPECT_EQ(server_.heads(), 4);
  }

  for (const char* option : {"--help", "--version"}) {
    runner::Options answer = options_for({option});
    answer.stdout_path = "/dev/full";
    const runner::Result result = run(answer);
    EXPECT_EQ(result.exit_status, 6) << option;
    EXPECT_EQ(result.err, "faceattr: cannot write to standard output: No space left on device\n") << option;
  }
}

// A batch on a terminal draws its own line only, however long an upload
// takes: never an upload's, which would overwrite it.
TEST_F(SlowUpload, InABatchOnlyTheBatchsLineIsDrawn) {
  // (Under qemu-user a batch's threads do not start.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  runner::Options options = options_for({"--batch", "big.jpg"});
  options.on_terminal = true;
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_NE(result.out.find("\rfaceattr: 1/1 images, 0 failed\x1b[K"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("faceattr: sent "), std::string::npos) << result.out;
}

TEST_F(SlowUpload, ShowsAndClearsAProgressLineOnATerminal) {
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run_slow(true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const std::regex line("\rfaceattr: sent [0-9.]+ [KM]iB of 2\\.[0-9] MiB \\([0-9.]+ [KM]iB/s\\)\x1b\\[K");
  EXPECT_TRUE(std::regex_search(result.out, line)) << result.out;
  // Redrawn as the upload goes, at most five times a second, over about two
  // seconds of upload from its first second on.
  std::size_t drawn = 0;
  for (auto at = result.out.find("\rfaceattr: sent "); at != std::string::npos;
       at = result.out.find("\rfaceattr: sent ", at + 1)) {
    ++drawn;
  }
  EXPECT_GE(drawn, 2u) << result.out;
  EXPECT_LE(drawn, 2 + (took - std::chrono::seconds(1)) / std::chrono::milliseconds(200)) << result.out;
  // Its rate is what was sent over the time taken, a second or more: never
  // more than what was sent.
  const std::regex figures("sent ([0-9.]+) ([KM])iB of [^(]+\\(([0-9.]+) ([KM])iB/s\\)");
  const auto bytes = [](const std::string& number, const std::string& unit) {
    return std::stod(number) * (unit == "M" ? 1 << 20 : 1 << 10);
  };
  std::size_t checked = 0;
  for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), figures); it != std::sregex_iterator();
       ++it, ++checked) {
    const std::smatch& m = *it;
    // (Each figure is rounded to its last digit shown.)
    EXPECT_LE(bytes(m[3], m[4]), bytes(m[1], m[2]) * 1.05 + (1 << 10)) << m[0];
  }
  EXPECT_GT(checked, 0u);
  // Cleared before the reply is printed.
  EXPECT_NE(result.out.find("\r\x1b[Kdata:{"), std::string::npos) << result.out;
}

// A signal that ends the run clears the line too. (The signal goes to
// faceattr, which runs under script(1) on the terminal.)
// An upload that flows is neither a stall nor below the floor, however
// short the timeout: bytes sent count as moving, and so do the bytes the
// server's system acknowledges while the system's buffers drain after
// libcurl's last send (megabytes on loopback, seconds at this pace). About
// 3.4 s of upload against a timeout of 1 s.
TEST_F(SlowUpload, AnUploadThatFlowsIsNoStallWhateverTheTimeout) {
  // qemu-user does not pass TCP_INFO through: there the drain is not seen.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  write_file(dir_ / "big.jpg", std::string(std::size_t{4} << 20, 'x'));
  auto env = service_env();
  env["FACEATTR_TIMEOUT"] = "1";
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run({"big.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the upload was not slowed";
}

TEST_F(SlowUpload, ASignalClearsTheProgressLine) {
  // The signal goes at a time that an emulated start may not have reached.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  // Twice the fixture's image: an upload of about 3.6 s, the line drawn
  // from its first second on.
  write_file(dir_ / "big.jpg", std::string(std::size_t{4} << 20, 'x'));
  runner::Options options = options_for({"big.jpg"});
  options.on_terminal = true;
  const auto start = std::chrono::steady_clock::now();
  bool sent = false;
  options.watch = [&](pid_t script) {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2200)) return false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = read_file(entry.path() / "stat");
      const auto end = stat.rfind(") ");
      if (end == std::string::npos || std::atoi(stat.c_str() + end + 4) != script) continue;
      sent = ::kill(std::stoi(entry.path().filename().string()), SIGTERM) == 0;
    }
    return true;
  };
  const runner::Result result = run(options);
  ASSERT_TRUE(sent);
  EXPECT_NE(result.out.rfind("\rfaceattr: sent "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("data:"), std::string::npos) << result.out;
  ASSERT_GE(result.out.size(), 4u);
  EXPECT_EQ(result.out.substr(result.out.size() - 4), "\r\x1b[K") << result.out;
}

// An upload over within a second shows no line, on a terminal too.
TEST_F(Outputs, AQuickUploadShowsNoProgressLine) {
  runner::Options options = options_for({"cat.jpg"});
  options.on_terminal = true;
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out.find("faceattr: sent"), std::string::npos) << result.out;
}

TEST_F(SlowUpload, ShowsNoProgressElsewhere) {
  const runner::Result result = run_slow(false);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kExpectedOut);
}

}  // namespace
}  // namespace e2e
