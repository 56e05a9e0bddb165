// Nothing lost, nothing leaked: the side file under links and concurrent
// runs, signals, secrets in what replies echo, and replies built to exhaust.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST_F(FaceAttr, AFileLinkedAtTheSideFilesNameIsReplacedNeverWrittenThrough) {
  write_file(dir_ / "notes.txt", "my notes");
  write_file(dir_ / "dog.jpg", image_bytes());
  fs::create_hard_link(dir_ / "notes.txt", dir_ / "dog.jpg_base64");
  const runner::Result result = run_image("dog.jpg");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(server_.requests().back().body, kExpectedBody);
  EXPECT_EQ(read_file(dir_ / "dog.jpg_base64"), kImageBase64);
  EXPECT_EQ(read_file(dir_ / "notes.txt"), "my notes");
}

// `ln -s photo_base64 photo` or `ln photo_base64 photo`: the image is the
// file at its own side file's name, and the encoding would replace it.
TEST_F(FaceAttr, AnImageThatIsItsOwnSideFileIsLeftAloneAndNothingIsSent) {
  write_file(dir_ / "photo_base64", image_bytes());
  fs::create_symlink("photo_base64", dir_ / "photo");
  write_file(dir_ / "copy_base64", image_bytes());
  fs::create_hard_link(dir_ / "copy_base64", dir_ / "copy");
  for (const char* image : {"photo", "copy"}) {
    const runner::Result result = run_image(image);
    EXPECT_EQ(result.exit_status, 3) << image;
    EXPECT_EQ(result.out, "") << image;
    EXPECT_EQ(result.err,
              "faceattr: cannot create side file " + std::string(image) + "_base64: it is the image itself\n");
    EXPECT_EQ(read_file(dir_ / (std::string(image) + "_base64")), image_bytes()) << image;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(files_beginning("photo_base64.").empty());
  EXPECT_TRUE(files_beginning("copy_base64.").empty());
}

// An image reached through /dev would put its side file among the
// devices. The run sees a /dev of its own (a tmpfs in a mount namespace,
// where /dev/stdin is the image), so that nothing the test does reaches
// the machine's.
TEST_F(FaceAttr, ASideFileAmongTheDevicesIsRefused) {
  if (::geteuid() != 0 || std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root, for a mount namespace of the run's own";
  }
  runner::Options options = options_for({"/dev/stdin"});
  options.wrapper = {"unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "sh",
                     "-c",
                     "mount -t tmpfs none /dev && ln -s /proc/self/fd/0 /dev/stdin && exec \"$@\" < cat.jpg",
                     "sh"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 3) << result.err;
  EXPECT_EQ(result.err,
            "faceattr: cannot create side file /dev/stdin_base64: its folder /dev is for devices, not files\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FaceAttr, TheSideFileIsNoMoreReadableThanTheImage) {
  fs::permissions(dir_ / "cat.jpg", fs::perms::owner_read | fs::perms::owner_write);
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(fs::status(dir_ / "cat.jpg_base64").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Runs on one image at once, as `xargs -P` starts them: each sends its own
// whole text, and the side file holds a whole encoding.
TEST_F(FaceAttr, RunsOnOneImageAtOnceEachSendTheirOwnWholeText) {
  std::string image(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir_ / "big.jpg", image);
  // The tool writes a first part, then pauses while the other runs start.
  const auto env = env_with_tool(
      "#!/bin/sh\ntext=$(PATH=$REAL_PATH base64 \"$1\"; echo x)\n"
      "printf '%s' \"${text%x}\" | head -c 1000\nsleep 0.5\nprintf '%s' \"${text%x}\" | tail -c +1001\n");
  std::vector<runner::Result> results(4);
  std::vector<std::thread> runs;
  for (runner::Result& result : results) {
    runs.emplace_back([&] { result = runner::run(options_for({"big.jpg"}, env)); });
    std::this_thread::sleep_for(50ms);
  }
  for (std::thread& t : runs) t.join();
  const std::string side = read_file(dir_ / "big.jpg_base64");
  const auto k = static_cast<std::size_t>(std::count(side.begin(), side.end(), '\n'));
  ASSERT_EQ(side.size(), (image.size() + 2) / 3 * 4 + k);
  for (const runner::Result& result : results) EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto bodies = server_.requests();
  ASSERT_EQ(bodies.size(), 8u);
  for (const auto& request : bodies) {
    if (request.method == "POST") EXPECT_EQ(request.body.size(), side.size() + k + 94);
  }
  EXPECT_EQ(files_beginning("big.jpg_base64."), std::vector<std::string>{});
}

// A signal sent to faceattr alone ends the tool, removes the unfinished
// file and abandons the transfer; the process then ends by that signal.
TEST_F(FaceAttr, ASignalEndsTheToolAndTheTransferAndLeavesNoPartialFile) {
  const std::string pid_file = (dir_ / "tool.pid").string();
  const std::string child_file = (dir_ / "child.pid").string();
  // The tool starts a child of its own, which must go with it.
  const auto tool_env = env_with_tool("#!/bin/sh\nsleep 60 & echo $! > '" + child_file + "'\necho $$ > '" + pid_file +
                                      "'\nprintf 'QUJD'\nexec sleep 60 2>/dev/null\n");
  struct Case {
    int signo;
    bool during_upload;  // else while the tool runs
  };
  const std::vector<Case> cases = {{SIGINT, false},  {SIGTERM, false}, {SIGHUP, false},  {SIGQUIT, false},
                                   {SIGUSR1, false}, {SIGUSR2, false}, {SIGALRM, false}, {SIGVTALRM, false},
                                   {SIGPROF, false}, {SIGXCPU, false}, {SIGXFSZ, false}, {SIGRTMIN + 1, false},
                                   {SIGINT, true},   {SIGTERM, true},  {SIGUSR1, true}};
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kSilent});
  for (const Case& c : cases) {
    // qemu-user keeps real-time signals for its own use: one sent to an
    // emulated process ends qemu itself.
    if (c.signo >= SIGRTMIN && std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) continue;
    fs::remove(pid_file);
    fs::remove(dir_ / "cat.jpg_base64");
    runner::Options options = options_for({"cat.jpg"}, c.during_upload ? service_env() : tool_env);
    options.signal = c.signo;
    const std::size_t uploads_before = requests_to(kDetectPath).size();
    options.watch = [&](pid_t) {
      return c.during_upload ? requests_to(kDetectPath).size() > uploads_before
                             : read_file(pid_file).find('\n') != std::string::npos;
    };
    const auto start = std::chrono::steady_clock::now();
    const runner::Result result = run(options);
    const std::string name = std::to_string(c.signo) + (c.during_upload ? " during the upload" : " during the tool");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << name;
    EXPECT_EQ(result.exit_status, 128 + c.signo) << name << ": " << result.err;
    EXPECT_EQ(result.out, "") << name;
    EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{}) << name;
    if (c.during_upload) {
      EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64) << name;
    } else {
      const pid_t tool = std::stoi(read_file(pid_file));
      EXPECT_EQ(::kill(tool, 0), -1) << name << ": the tool runs on";
      // Killed with its group; under an emulator, where faceattr cannot reap
      // it, it may take a moment to go.
      const pid_t child = std::stoi(read_file(child_file));
      for (int i = 0; i < 100 && testfiles::running(child); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(testfiles::running(child)) << name << ": the tool's child runs on";
      EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64")) << name;
    }
  }
}

// A signal that comes the instant the tool has started waits until the tool
// is on the undo list, so the tool is ended with the run.
TEST_F(FaceAttr, ASignalRightAfterTheToolStartsStillEndsTheTool) {
  // The preloaded library is built for this machine, not for an emulated one.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  const std::string spawned = (dir_ / "spawned.pid").string();
  auto env = env_with_tool("#!/bin/sh\nexec sleep 30\n");
  env["LD_PRELOAD"] = FACEATTR_SIGNAL_AFTER_SPAWN;
  env["FACEATTR_TEST_SPAWNED"] = spawned;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.err;
  const std::string pid_text = read_file(spawned);
  ASSERT_FALSE(pid_text.empty());
  const pid_t tool = std::stoi(pid_text);
  const bool runs_on = ::kill(tool, 0) == 0;
  if (runs_on) ::kill(tool, SIGKILL);
  EXPECT_FALSE(runs_on) << "the tool runs on";
  EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{});
}

// Started with SIGHUP ignored, as under nohup, a run goes on through a
// hangup.
TEST_F(FaceAttr, ASignalIgnoredAtStartStaysIgnored) {
  const std::string pid_file = (dir_ / "tool.pid").string();
  runner::Options options = options_for({"cat.jpg"}, env_with_tool("#!/bin/sh\necho $$ > '" + pid_file +
                                                                   "'\nsleep 1\nPATH=$REAL_PATH exec base64 \"$@\"\n"));
  options.wrapper = {"nohup"};
  options.signal = SIGHUP;
  options.watch = [&](pid_t) { return read_file(pid_file).find('\n') != std::string::npos; };
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
}

// A tool that stops (here it stops itself) would hold the run for ever.
TEST_F(FaceAttr, AToolThatStopsIsEndedAfterTheTimeout) {
  const std::string pid_file = (dir_ / "tool.pid").string();
  auto env = env_with_tool("#!/bin/sh\necho $$ > '" + pid_file + "'\nprintf QUJD\nkill -STOP $$\n");
  env["FACEATTR_TIMEOUT"] = "1";
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "faceattr: base64 wrote nothing for 1 s\n");
  EXPECT_EQ(::kill(std::stoi(read_file(pid_file)), 0), -1) << "the tool runs on";
  EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64"));
  EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{});
  EXPECT_TRUE(requests_to(kDetectPath).empty());
}

TEST_F(FaceAttr, TheToolGetsNoCredentialsNoConnectionAndDefaultSignals) {
  // A base64 that reports what it was given, then does its work. In Perl,
  // which keeps the signal mask it is started with (a shell clears it).
  const auto env = env_with_tool(R"(#!/usr/bin/perl
print STDERR "$_\n" for grep { /^FACEATTR_/ } keys %ENV;
for (glob "/proc/$$/fd/*") { my $to = readlink $_; print STDERR "$to\n" if defined $to && $to =~ /socket/ }
open my $status, "<", "/proc/$$/status" or die;
for (<$status>) {
  print STDERR "SIGPIPE ignored\n" if /^SigIgn:\s*([0-9a-f]+)/ && hex($1) & 0x1000;
  print STDERR $_ if /^SigBlk:\s*([0-9a-f]+)/ && hex($1) != 0;
}
$ENV{PATH} = $ENV{REAL_PATH};
exec "base64", @ARGV;
)");
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(server_.connections(), 1);
}

// Started with children's ends ignored (which a parent can leave behind), it
// still learns how the tool ended.
TEST_F(FaceAttr, TheToolsStatusCountsEvenWhenStartedWithSigchldIgnored) {
  runner::Options options = options_for({"cat.jpg"}, env_with_tool("#!/bin/sh\nexit 1\n"));
  options.wrapper = {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.err, "faceattr: base64 failed on cat.jpg (exit status 1)\n");
}

// Started without its standard streams, no file or socket of the run takes
// their numbers: the verbose line between the requests goes nowhere, not
// into the connection that both requests share, and the reply is written
// where standard output would have been, not into a socket.
TEST_F(FaceAttr, StartedWithoutStandardStreamsItWritesIntoNoSocket) {
  runner::Options options = options_for({"cat.jpg"});
  options.env["FACEATTR_VERBOSE"] = "1";
  options.wrapper = {"sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().body, kExpectedBody);
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(FaceAttr, TheProcessCannotDumpCore) {
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kSilent});
  std::string limits;
  runner::Options options = options_for({"cat.jpg"});
  options.signal = SIGTERM;
  options.watch = [&](pid_t pid) {
    if (requests_to(kDetectPath).empty()) return false;
    limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    return true;
  };
  run(options);
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max core file size +0 +0 +bytes"))) << limits;
}

// A refusal that echoes the secret key, whole, in part or percent-encoded,
// never shows 8 bytes of it in a row (the fixture checks every run).
TEST_F(FaceAttr, RepliesThatEchoTheSecretAreQuotedWithoutIt) {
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

TEST_F(FaceAttr, ADetectionRefusalThatEchoesTheTokenIsQuotedWithoutIt) {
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
TEST_F(FaceAttr, OurOwnWordsAreNeverMangledByTheSecretsText) {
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

TEST_F(FaceAttr, HeaderAndTrailerLinesAreCappedAndEndTheTransferAtOnce) {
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
TEST_F(FaceAttr, AReplyOfTinyValuesKeepsMemoryUnder64MiB) {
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

}  // namespace
}  // namespace e2e
