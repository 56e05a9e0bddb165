// What users of a command-line tool expect: help, version, the man page,
// install, progress on a terminal, a verbose mode and a warning for an unsafe
// settings file.
#include <algorithm>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

const std::vector<std::string> kSettingNames = {"FACEATTR_BASE_URL",
                                                "FACEATTR_CLIENT_ID",
                                                "FACEATTR_CLIENT_SECRET",
                                                "FACEATTR_CA_FILE",
                                                "FACEATTR_TIMEOUT",
                                                "FACEATTR_VERBOSE",
                                                "FACEATTR_CONFIG",
                                                "FACEATTR_OUTPUT",
                                                "base_url",
                                                "client_secret",
                                                "output"};

// Runs a shell command; gives its standard output and error together.
std::string shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) output.append(block, n);
  *status = ::pclose(pipe);
  return output;
}

TEST_F(FaceAttr, HelpListsTheSettingsAndTheExitStatuses) {
  for (const char* flag : {"--help", "-h"}) {
    const runner::Result result = run({flag});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(runner::program() + " image_file\n", 0), 0u) << result.out;
    for (const std::string& name : kSettingNames) EXPECT_NE(result.out.find(name), std::string::npos) << name;
    for (int status = 0; status <= 6; ++status) {
      EXPECT_NE(result.out.find("\n  " + std::to_string(status) + "  "), std::string::npos) << status;
    }
    // What a run leaves behind, and the three outputs.
    for (const char* said :
         {"IMAGE_base64 next to the image", "folder must be writable", "data (the default)", "json:", "table:"}) {
      EXPECT_NE(result.out.find(said), std::string::npos) << said;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FaceAttr, VersionNamesTheLibrariesInUse) {
  const runner::Result result = run({"--version"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(std::regex_match(result.out, std::regex("faceattr " + literally(FACEATTR_VERSION) +
                                                      "\nlibcurl [0-9.]+[^\n]*\n"
                                                      "cJSON [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << result.out;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FaceAttr, AFileNamedLikeAnOptionIsReachedThroughItsPath) {
  write_file(dir_ / "--help", image_bytes());
  const runner::Result result = run({"./--help"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(read_file(dir_ / "--help_base64"), kImageBase64);
}

TEST(ManPage, RendersCleanlyAndCoversWhatHelpDoes) {
  int status = 0;
  const std::string warnings = shell("groff -man -Tutf8 -ww -z '" FACEATTR_MAN_PAGE "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(warnings, "");
  const std::string page = shell("groff -man -Tascii -P-cbou '" FACEATTR_MAN_PAGE "'", &status);
  ASSERT_EQ(status, 0) << page;
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  for (const std::string& name : kSettingNames) EXPECT_NE(page.find(name), std::string::npos) << name;
  EXPECT_NE(page.find("sed 's/^data://' | jq '.result.face_list[0].age'"), std::string::npos);
  // The text as one line, as groff filled and hyphenated it.
  const std::string flat =
      std::regex_replace(std::regex_replace(page, std::regex("-\n +"), ""), std::regex("\\s+"), " ");
  for (const char* said :
       {"the only file a run leaves behind", "folder must be writable", "FACEATTR_OUTPUT=table", "xargs -0 -r"}) {
    EXPECT_NE(flat.find(said), std::string::npos) << said;
  }
}

// One version, set in CMakeLists.txt, is the one --version, the User-Agent,
// the man pages and the Debian package carry.
// The upstream version of debian/changelog's top line "faceattr (V) ...":
// V less a Debian revision ("-1"), a binNMU ("+b1") and a stable update
// ("+deb12u1"), whichever it has.
std::string upstream_version(const std::string& top) {
  std::smatch version;
  if (!std::regex_search(top, version, std::regex("^faceattr \\(([^)]+)\\) "))) return "";
  return std::regex_replace(version[1].str(), std::regex("(-[^-]*)?(\\+deb[0-9]+u[0-9]+)?(\\+b[0-9]+)?$"), "");
}

TEST(Version, DebianRevisionsAreNoOtherVersion) {
  for (const char* top :
       {"faceattr (0.1.0) unstable; urgency=medium", "faceattr (0.1.0+b1) unstable; urgency=low",
        "faceattr (0.1.0-1) unstable; urgency=medium", "faceattr (0.1.0-1+b2) sid; urgency=low",
        "faceattr (0.1.0-1+deb12u1) bookworm; urgency=medium", "faceattr (0.1.0+deb13u2) trixie; urgency=medium"}) {
    EXPECT_EQ(upstream_version(top), "0.1.0") << top;
  }
  EXPECT_EQ(upstream_version("faceattr (0.1.1) unstable; urgency=medium"), "0.1.1");
  EXPECT_EQ(upstream_version("faceattr (0.1.0.1) unstable; urgency=medium"), "0.1.0.1");
}

TEST(Version, IsTheSameEverywhere) {
  const std::string version = FACEATTR_VERSION;
  for (const char* page : {"faceattr.1", "faceattr-standin.1", "faceattr-try.1"}) {
    const std::string text = read_file(fs::path(FACEATTR_SOURCE_DIR) / "man" / page);
    std::smatch th;
    ASSERT_TRUE(std::regex_search(text, th, std::regex("^\\.TH [^\n]* \"faceattr ([^\"]+)\""))) << page;
    EXPECT_EQ(th[1].str(), version) << page;
  }
  // A source release carries no debian/ folder. Its version is upstream's
  // with whatever a distribution adds: a revision, a binNMU, a stable update.
  if (const fs::path debian = fs::path(FACEATTR_SOURCE_DIR) / "debian" / "changelog"; fs::exists(debian)) {
    const std::string changelog = read_file(debian);
    const std::string top = changelog.substr(0, changelog.find('\n'));
    EXPECT_EQ(upstream_version(top), version) << top;
  }
  const std::string news = read_file(fs::path(FACEATTR_SOURCE_DIR) / "NEWS.md");
  EXPECT_NE(news.find("\n## " + version + " "), std::string::npos) << "NEWS.md has no entry for " << version;
}

TEST_F(FaceAttr, InstallsIntoADestdir) {
  int status = 0;
  const std::string log = shell("DESTDIR='" + (dir_ / "stage").string() + "' '" CMAKE_COMMAND "' --install '" +
                                    FACEATTR_BUILD_DIR + "' --prefix /usr/local",
                                &status);
  ASSERT_EQ(status, 0) << log;
  const fs::path program = dir_ / "stage/usr/local/bin/faceattr";
  ASSERT_TRUE(fs::exists(program)) << log;
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(dir_ / "stage/usr/local/share/man/man1/faceattr.1"), read_file(FACEATTR_MAN_PAGE));
  // With the stand-in: it, the try script as faceattr-try, and their pages.
  for (const char* installed : {"bin/faceattr-standin", "bin/faceattr-try", "share/man/man1/faceattr-standin.1",
                                "share/man/man1/faceattr-try.1"}) {
    EXPECT_TRUE(fs::exists(dir_ / "stage/usr/local" / installed)) << installed;
  }
}

TEST_F(FaceAttr, VerboseModeDescribesEachRequestWithoutSecrets) {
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

TEST_F(SlowUpload, ShowsAndClearsAProgressLineOnATerminal) {
  const runner::Result result = run_slow(true);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const std::regex line("\rfaceattr: sent [0-9.]+ [KM]iB of 2\\.[0-9] MiB \\([0-9.]+ [KM]iB/s\\)\x1b\\[K");
  EXPECT_TRUE(std::regex_search(result.out, line)) << result.out;
  // Drawn at most five times a second, over about two seconds of upload.
  std::size_t drawn = 0;
  for (auto at = result.out.find("\rfaceattr: sent "); at != std::string::npos;
       at = result.out.find("\rfaceattr: sent ", at + 1)) {
    ++drawn;
  }
  EXPECT_LE(drawn, 12u) << result.out;
  // Cleared before the reply is printed.
  EXPECT_NE(result.out.find("\r\x1b[Kdata:{"), std::string::npos) << result.out;
}

// A signal that ends the run clears the line too. (The signal goes to
// faceattr, which runs under script(1) on the terminal.)
TEST_F(SlowUpload, ASignalClearsTheProgressLine) {
  // The signal goes at a time that an emulated start may not have reached.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  runner::Options options = options_for({"big.jpg"});
  options.on_terminal = true;
  const auto start = std::chrono::steady_clock::now();
  bool sent = false;
  options.watch = [&](pid_t script) {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300)) return false;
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
TEST_F(FaceAttr, AQuickUploadShowsNoProgressLine) {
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

TEST_F(FaceAttr, WarnsOfASettingsFileOthersMayReadButGoesOn) {
  const fs::path config = dir_ / "config";
  write_file(config, "client_secret = " + std::string(kSecret) + "\n");
  fs::permissions(config,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto env = service_env();
  env.erase("FACEATTR_CLIENT_SECRET");
  env["FACEATTR_CONFIG"] = config.string();
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "faceattr: warning: settings file " + config.string() +
                            " holds client_secret and is accessible by others (mode 0644); run chmod 600 " +
                            config.string() + "\n");
  EXPECT_EQ(result.out, kExpectedOut);
}

// For scripts: the reply alone, one line of compact JSON, as `| jq` wants it.
TEST_F(FaceAttr, TheJsonOutputIsTheReplyAloneOnOneLine) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"success", standin::Server::default_detect_reply(), 0,
       R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,"face_list":[{"age":25,"gender":{"type":"female"},"beauty":71.5}]}})"
       "\n"},
      {"refusal", Reply{.body = R"( {"error_code":222202, "error_msg":"pic not has face"} )"}, 5,
       "{\"error_code\":222202,\"error_msg\":\"pic not has face\"}\n"},
      {"not JSON", Reply{.status = 502, .body = "<html>"}, 5, ""},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, c.reply);
    auto env = service_env();
    env["FACEATTR_OUTPUT"] = "json";
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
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

// For people: the faces as a table; what is not a detection result is
// printed as with the json output, and statuses and messages are the same.
TEST_F(FaceAttr, TheTableOutputShowsTheFacesForPeople) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"one face", standin::Server::example_detect_reply(), 0,
       "FACE  TYPE        GENDER       AGE  BEAUTY  EMOTION     BOX (left,top width x height)\n"
       "1     human 0.99  female 0.98  28   72.35   happy 0.91  118,96 204x198\n",
       ""},
      {"a face with little in it", standin::Server::default_detect_reply(), 0,
       "FACE  TYPE  GENDER  AGE  BEAUTY  EMOTION  BOX (left,top width x height)\n"
       "1     -     female  25   71.50   -        -\n",
       ""},
      {"no face", Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":0,"face_list":[]}})"}, 0,
       "no face found\n", ""},
      {"refusal", Reply{.body = R"({"error_code":222202,"error_msg":"pic not has face","result":null})"}, 5,
       "{\"error_code\":222202,\"error_msg\":\"pic not has face\",\"result\":null}\n",
       "faceattr: the service refused the request (HTTP 200): error 222202: pic not has face\n"},
      {"not JSON", Reply{.status = 502, .body = "<html>"}, 5, "",
       "faceattr: the detection reply (HTTP 502) is not JSON: <html>\n"},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, c.reply);
    auto env = service_env();
    env["FACEATTR_OUTPUT"] = "table";
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

// Every output prints the reply as the service sent it, less what could
// steer the terminal and less the secret and the token, which a reply may
// echo (and a script would then write into every file it keeps).
TEST_F(FaceAttr, EveryOutputShowsTheReplyAsSentLessSecretsAndControls) {
  const std::string body = R"({"log_id":1234567890123456789,"error_code":0,"error_msg":"SUCCESS bad )" +
                           std::string(kSecret) +
                           R"( tok 24.test-token","result":{"face_num":1,"face_list":[)"
                           R"({"face_type":{"type":"\u202ehuman"},"gender":")" +
                           std::string(kSecret) + R"("}]}})";
  struct Case {
    const char* output;
    std::string out;
  };
  const std::vector<Case> cases = {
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
  };
  server_.reply(kDetectPath, Reply{.body = body});
  for (const Case& c : cases) {
    auto env = service_env();
    env["FACEATTR_OUTPUT"] = c.output;
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, 0) << c.output << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.output;
  }
}

// Many images at once, with the README's own command: xargs runs 8 at a
// time, each reply lands in its own file, a failed run leaves none, and the
// statuses tell.
TEST_F(FaceAttr, ManyImagesRunInParallelEachWithItsOwnReply) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "runs the program by name, without a launcher";
  fs::create_directory(dir_ / "photos");
  for (int i = 0; i < 8; ++i) write_file(dir_ / "photos" / ("p" + std::to_string(i) + ".jpg"), image_bytes());
  runner::Options options;
  options.cwd = dir_.string();
  options.env = service_env();
  options.env["FACEATTR_OUTPUT"] = "json";
  const std::string readme = read_file(fs::path(FACEATTR_SOURCE_DIR) / "README.md");
  const std::string start = "```sh\nexport FACEATTR_OUTPUT=json\nfind photos";
  const auto block = readme.find(start);
  ASSERT_NE(block, std::string::npos) << "the README's many-images block";
  const auto command = block + 6;
  options.command = {"sh", "-c", readme.substr(command, readme.find("```", command) - command)};
  options.env["PATH"] = fs::path(runner::program()).parent_path().string() + ":" + std::getenv("PATH");
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (int i = 0; i < 8; ++i) {
    const std::string reply = read_file(dir_ / "photos" / ("p" + std::to_string(i) + ".jpg.json"));
    EXPECT_EQ(reply.rfind("{\"error_code\":0,\"error_msg\":\"SUCCESS\",", 0), 0u) << i << ": " << reply;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << i;
  }
  EXPECT_EQ(requests_to(kDetectPath).size(), 8u);
  EXPECT_EQ(server_.connections(), 8);

  // A run that fails makes xargs end with 123; its status is the run's own.
  server_.reply(kDetectPath, Reply{.body = R"({"error_code":18,"error_msg":"Open api qps request limit reached"})"});
  for (int i = 0; i < 8; ++i) fs::remove(dir_ / "photos" / ("p" + std::to_string(i) + ".jpg.json"));
  const runner::Result limited = run(options);
  EXPECT_EQ(limited.exit_status, 123);
  EXPECT_EQ(std::count(limited.err.begin(), limited.err.end(), '\n'), 8) << limited.err;
  for (const auto& entry : fs::directory_iterator(dir_ / "photos")) {
    EXPECT_EQ(entry.path().string().find(".json"), std::string::npos) << entry.path() << ": a failed run left it";
  }

  // With no image to match, nothing runs: no run on an empty path, and no
  // empty reply file.
  fs::remove_all(dir_ / "photos");
  fs::create_directory(dir_ / "photos");
  const std::size_t before = server_.requests().size();
  const runner::Result none = run(options);
  EXPECT_EQ(none.exit_status, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_FALSE(fs::exists(dir_ / ".json"));
  EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace e2e
