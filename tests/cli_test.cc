// What users of a command-line tool expect: usage, help, version, the man
// page, install, and many runs at once.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "common/settings.h"
#include "common/status.h"
#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Cli = FaceAttr;

// Every setting's variable and key, which the help and the man page name.
std::vector<std::string> setting_names() {
  std::vector<std::string> names = {"FACEATTR_CONFIG", "--batch"};
  for (const faceattr::SettingRow& row : faceattr::setting_rows()) {
    names.emplace_back(row.env_name);
    names.emplace_back(row.file_key);
  }
  return names;
}

// Runs a shell command; gives its standard output and error together.
std::string shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) output.append(block, n);
  *status = ::pclose(pipe);
  return output;
}

// One version, set in CMakeLists.txt, is the one --version, the User-Agent,
// the man pages and the Debian package carry.
// Whether debian/changelog's top line "faceattr (V) ..." is of `version`,
// as Debian reads V: less its epoch ("1:") and its Debian revision (the
// last "-" on: "-1", "-1+b2", "-1+deb12u1"), it is the version itself or
// the version with a distribution's own suffix ("+ds", "+git20261225.dd9a958",
// "~rc1", and a native package's "+b1" or "+deb13u2").
bool of_version(const std::string& top, const std::string& version) {
  std::smatch words;
  if (!std::regex_search(top, words, std::regex("^faceattr \\(([^)]+)\\) "))) return false;
  std::string upstream = words[1].str();
  if (const auto colon = upstream.find(':'); colon != std::string::npos) upstream.erase(0, colon + 1);
  if (const auto hyphen = upstream.rfind('-'); hyphen != std::string::npos) upstream.erase(hyphen);
  return upstream == version ||
         (upstream.starts_with(version) && (upstream[version.size()] == '+' || upstream[version.size()] == '~'));
}

TEST_F(Cli, WrongArgumentCountPrintsUsageAndDoesNothing) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"cat.jpg", "dog.jpg"},
                           std::vector<std::string>{"--"}, std::vector<std::string>{"--", "cat.jpg", "dog.jpg"}}) {
    const runner::Result result = run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, runner::program() + " image_file\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64"));
}

// A guessed option is no image: status 1 and where to look, nothing sent.
// An image of such a name is reached after "--" (or as ./-name).
TEST_F(Cli, AnUnknownOptionIsNoImage) {
  struct Case {
    std::string option;
    std::string shown;  // control bytes as '?'
  };
  for (const Case& c : std::vector<Case>{
           {"-v", "-v"}, {"-V", "-V"}, {"--verbose", "--verbose"}, {"-", "-"}, {"-\x1b[2J\n", "-?[2J?"}}) {
    const runner::Result result = run({c.option});
    EXPECT_EQ(result.exit_status, 1) << c.shown;
    EXPECT_EQ(result.out, "") << c.shown;
    EXPECT_EQ(result.err, "faceattr: unknown option " + c.shown + "; see " + runner::program() + " --help\n")
        << c.shown;
  }
  EXPECT_TRUE(server_.requests().empty());
  fs::copy_file(dir_ / "cat.jpg", dir_ / "-v");
  const runner::Result named = run({"--", "-v"});
  EXPECT_EQ(named.exit_status, 0) << named.err;
  EXPECT_TRUE(fs::exists(dir_ / "-v_base64"));
}

TEST_F(Cli, HelpListsTheSettingsAndTheExitStatuses) {
  for (const char* flag : {"--help", "-h"}) {
    const runner::Result result = run({flag});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(runner::program() + " image_file\n", 0), 0u) << result.out;
    for (const std::string& name : setting_names()) EXPECT_NE(result.out.find(name), std::string::npos) << name;
    for (const faceattr::StatusRow& row : faceattr::status_rows()) {
      const std::string number = std::to_string(faceattr::exit_code(row.status));
      const std::string_view first = row.meaning.substr(0, row.meaning.find('\n'));
      EXPECT_NE(result.out.find("\n  " + number + "  " + std::string(first) + "\n"), std::string::npos) << row.name;
    }
    // The settings in columns: the variable, the key, the help, and its
    // further lines under it.
    for (const char* line :
         {"\n  FACEATTR_BASE_URL       base_url       the service's https origin, https://host[:port]\n",
          "\n  FACEATTR_TIMEOUT        timeout        seconds without a byte moving before a transfer, or\n"
          "                                         the base64 tool, is given up (30)\n",
          "\n  FACEATTR_OUTPUT         output         data (the default): \"data:\" and indented JSON;\n"
          "                                         json: the reply alone, one line of compact JSON;\n"
          "                                         table: the faces as a table for people\n"}) {
      EXPECT_NE(result.out.find(line), std::string::npos) << line;
    }
    // What a run leaves behind, and the three outputs.
    for (const char* said :
         {"IMAGE_base64 next to the image", "folder must be writable", "data (the default)", "json:", "table:"}) {
      EXPECT_NE(result.out.find(said), std::string::npos) << said;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Cli, VersionNamesTheLibrariesInUse) {
  const runner::Result result = run({"--version"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(std::regex_match(result.out, std::regex("faceattr " + literally(FACEATTR_VERSION) +
                                                      "\nlibcurl [0-9.]+[^\n]*\n"
                                                      "cJSON [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << result.out;
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ManPage, RendersCleanlyAndCoversWhatHelpDoes) {
  int status = 0;
  const std::string warnings = shell("groff -man -Tutf8 -ww -z '" FACEATTR_MAN_PAGE "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(warnings, "");
  const std::string page = shell("groff -man -Tascii -P-cbou '" FACEATTR_MAN_PAGE "'", &status);
  ASSERT_EQ(status, 0) << page;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "ENVIRONMENT", "FILES", "EXIT STATUS",
                              "DIAGNOSTICS", "NOTES", "EXAMPLES"}) {
    EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  for (const std::string& name : setting_names()) EXPECT_NE(page.find(name), std::string::npos) << name;
  EXPECT_NE(page.find("sed 's/^data://' | jq '.result.face_list[0].age'"), std::string::npos);
  // The text as one line, as groff filled and hyphenated it.
  const std::string flat =
      std::regex_replace(std::regex_replace(page, std::regex("-\n +"), ""), std::regex("\\s+"), " ");
  for (const char* said :
       {"the only file a run leaves behind", "folder must be writable", "FACEATTR_OUTPUT=table", "xargs -0 -r",
        // Many images leave no reply file for a failed run.
        "mv \"$1.json.part\" \"$1.json\" || { s=$?; rm -f \"$1.json.part\"; exit \"$s\"; }", "--joblog"}) {
    EXPECT_NE(flat.find(said), std::string::npos) << said;
  }
}

// The man page's EXIT STATUS and the README's table list the statuses of
// the program's own table, in its order, the README with whether a retry
// may work; then the signal's.
TEST(ManPage, TheExitStatusesAreTheProgramsOwn) {
  std::string expected_numbers;
  std::string expected_retries;
  for (const faceattr::StatusRow& row : faceattr::status_rows()) {
    expected_numbers += std::to_string(faceattr::exit_code(row.status)) + " ";
    static const std::map<faceattr::Retry, std::string> words = {{faceattr::Retry::kNotAFailure, ""},
                                                                 {faceattr::Retry::kNo, "no"},
                                                                 {faceattr::Retry::kYes, "yes"},
                                                                 {faceattr::Retry::kLater, "yes, later"},
                                                                 {faceattr::Retry::kPerLine, "those lines'"}};
    expected_retries += std::to_string(faceattr::exit_code(row.status)) + ":" + words.at(row.retry) + ";";
  }
  std::ifstream man_file(FACEATTR_MAN_PAGE);
  const std::string man((std::istreambuf_iterator<char>(man_file)), std::istreambuf_iterator<char>());
  const std::size_t section = man.find("\n.SH EXIT STATUS\n");
  ASSERT_NE(section, std::string::npos);
  const std::string statuses = man.substr(section, man.find("\n.SH ", section + 1) - section);
  std::string man_numbers;
  const std::regex entry("\n\\.TP\n\\.B ([0-9]+)\n");
  for (auto it = std::sregex_iterator(statuses.begin(), statuses.end(), entry); it != std::sregex_iterator(); ++it) {
    man_numbers += (*it)[1].str() + " ";
  }
  EXPECT_EQ(man_numbers, expected_numbers);
  EXPECT_NE(statuses.find("\n.TP\n.BR 128 + N\n"), std::string::npos);

  std::ifstream readme_file(FACEATTR_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(readme_file)), std::istreambuf_iterator<char>());
  const std::size_t table = readme.find("\n| status | meaning | try again? |\n|---|---|---|\n");
  ASSERT_NE(table, std::string::npos);
  std::string readme_retries;
  const std::regex row("^\\| ([0-9]+) \\| [^|]+ \\| ?([^|]*?) ?\\|$");
  std::istringstream lines(readme.substr(table + 1));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with('|')) {
    std::smatch match;
    if (std::regex_match(line, match, row)) {
      readme_retries += match[1].str() + ":" + match[2].str() + ";";
    } else {
      EXPECT_TRUE(line.starts_with("| 128+N |")) << line;
    }
  }
  EXPECT_EQ(readme_retries, expected_retries);
}

TEST(Version, DebianRevisionsAndSuffixesAreNoOtherVersion) {
  struct Case {
    const char* version;  // in the changelog's parentheses
    bool of_it;           // of 0.1.0
  };
  const std::vector<Case> cases = {
      {"0.1.0", true},       {"0.1.0+b1", true},        {"0.1.0-1", true},
      {"0.1.0-1+b2", true},  {"0.1.0-1+deb12u1", true}, {"0.1.0+deb13u2", true},
      {"1:0.1.0-1", true},   {"0.1.0+ds-1", true},      {"0.1.0+git20261225.dd9a958-1", true},
      {"0.1.0~rc1-1", true}, {"0.1.0-0.1", true},       {"0.1.1", false},
      {"0.1.0.1-1", false},  {"0.1.00-1", false},       {"2:0.1.1-1", false},
      {"10.1.0-1", false},   {"0.1-0-1", false},        {"0.1.0x-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(of_version(std::string("faceattr (") + c.version + ") unstable; urgency=medium", "0.1.0"), c.of_it)
        << c.version;
  }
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
  // with whatever a distribution adds: an epoch, a revision, a suffix.
  if (const fs::path debian = fs::path(FACEATTR_SOURCE_DIR) / "debian" / "changelog"; fs::exists(debian)) {
    const std::string changelog = read_file(debian);
    const std::string top = changelog.substr(0, changelog.find('\n'));
    EXPECT_TRUE(of_version(top, version)) << top;
  }
  const std::string news = read_file(fs::path(FACEATTR_SOURCE_DIR) / "NEWS.md");
  EXPECT_NE(news.find("\n## " + version + " "), std::string::npos) << "NEWS.md has no entry for " << version;
}

TEST_F(Cli, InstallsIntoADestdir) {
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

// The README's wrong-key rehearsal, pasted as it stands into a shell in a
// folder with `build/` and a photo, prints what the README shows after it.
TEST_F(Cli, TheReadmesWrongKeyRehearsalRunsAsShown) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "runs the program by name, without a launcher";
  const std::string readme = read_file(fs::path(FACEATTR_SOURCE_DIR) / "README.md");
  const auto lead = readme.find("To rehearse a wrong key");
  ASSERT_NE(lead, std::string::npos);
  const auto block = readme.find("```sh\n", lead) + 6;
  const std::string commands = readme.substr(block, readme.find("```", block) - block);
  const auto shown_at = readme.find("```\n", readme.find("```", block) + 3) + 4;
  const std::string shown = readme.substr(shown_at, readme.find("```", shown_at) - shown_at);
  fs::create_directory_symlink(FACEATTR_BUILD_DIR, dir_ / "build");
  write_file(dir_ / "photo.jpg", image_bytes());
  runner::Options options;
  options.cwd = dir_.string();
  options.env = {{"PATH", std::getenv("PATH")}, {"HOME", dir_.string()}};
  options.command = {"bash", "-c", "exec 2>&1\n" + commands + "kill $!\n"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out, shown);
}

// The README's ```sh block that begins with `first`, as it stands.

// The README's settings-file block makes the folder and a file that only
// its owner may read and write, which faceattr then takes as it is.
TEST_F(Cli, TheReadmesSettingsFileBlockMakesAFileOfTheUsersOwn) {
  const std::string commands = readme_block("mkdir -p ~/.config/faceattr");
  ASSERT_FALSE(commands.empty()) << "the README's settings-file block";
  runner::Options options;
  options.cwd = dir_.string();
  options.env = {{"PATH", std::getenv("PATH")}, {"HOME", dir_.string()}};
  options.command = {"sh", "-c", commands};
  ASSERT_EQ(run(options).exit_status, 0);
  const fs::path file = dir_ / ".config" / "faceattr" / "config";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(file) << "base_url = " << service_env().at("FACEATTR_BASE_URL") << "\n";
  auto env = service_env();
  env.erase("FACEATTR_BASE_URL");
  env["HOME"] = dir_.string();
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// The README's exit-status example tells a run to try again later from one
// that failed, as the statuses say.
TEST_F(Cli, TheReadmesExitStatusExampleSortsFailures) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "runs the program by name, without a launcher";
  const std::string commands = readme_block("faceattr photo.jpg > photo.json");
  ASSERT_FALSE(commands.empty()) << "the README's exit-status example";
  write_file(dir_ / "photo.jpg", image_bytes());
  runner::Options options;
  options.cwd = dir_.string();
  options.env = service_env();
  options.env["PATH"] = fs::path(runner::program()).parent_path().string() + ":" + std::getenv("PATH");
  options.command = {"sh", "-c", commands};
  struct Case {
    const char* name;
    Reply reply;
    std::string said;  // the example's own line on standard error, last
  };
  const std::vector<Case> cases = {
      {"a success", standin::Server::default_detect_reply(), ""},
      {"a busy service", Reply{.status = 503, .body = "busy"}, "photo.jpg: try again later\n"},
      {"a refused image", Reply{.body = R"({"error_code":222202,"error_msg":"pic not has face"})"},
       "photo.jpg: failed; see the message above\n"},
  };
  for (const Case& c : cases) {
    server_.reply(kDetectPath, c.reply);
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 0) << c.name;
    // faceattr's own message first, then the example's.
    if (c.said.empty()) {
      EXPECT_EQ(result.err, "") << c.name;
    } else {
      EXPECT_TRUE(result.err.starts_with("faceattr: ") && result.err.ends_with("\n" + c.said))
          << c.name << ": " << result.err;
    }
  }
}

// Many images at once, with the README's own command: xargs runs 8 at a
// time, each reply lands in its own file, a failed run leaves none, and the
// statuses tell.
// The README's batch blocks: one batch from a list, a line an image, and jq
// picking out the failures with every name escaped; the names that are not
// UTF-8 as their bytes; the resume command run again, which sends only what
// failed; then its block for many machines, with this machine as the only
// one (GNU parallel's ":"), packing the images into one batch.
TEST_F(Cli, TheReadmesBatchBlocksRunAsShown) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "runs the program by name, without a launcher";
  fs::create_directory(dir_ / "photos");
  for (int i = 0; i < 6; ++i) write_file(dir_ / "photos" / ("p" + std::to_string(i) + ".jpg"), image_bytes());
  write_file(dir_ / "photos" / "empty.jpg", "");
  // A name that steers a terminal, and is not UTF-8.
  write_file(dir_ / "photos" / "\x1b[2J\xe9.jpg", image_bytes());
  runner::Options options;
  options.cwd = dir_.string();
  options.env = service_env();
  options.env["PATH"] = fs::path(runner::program()).parent_path().string() + ":" + std::getenv("PATH");
  const std::string batch = readme_block("find photos -name '*.jpg' -print0 | faceattr --batch --files0-from=- >");
  ASSERT_FALSE(batch.empty()) << "the README's batch block";
  options.command = {"sh", "-c", batch};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, R"({"status":3,"image":"photos/empty.jpg","error":"image photos/empty.jpg is empty"})"
                        "\n");
  EXPECT_EQ(result.err, "faceattr: 8 images: 7 succeeded, 1 failed (1 with status 3)\n");
  const std::string lines = read_file(dir_ / "lines.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 8) << lines;
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);

  // The names that are not UTF-8, as their bytes.
  const std::string names = readme_block("jq -r '.image_base64 // empty' lines.jsonl");
  ASSERT_FALSE(names.empty()) << "the README's block for names that are not UTF-8";
  options.command = {"sh", "-c", names};
  const runner::Result decoded = run(options);
  EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, std::string("photos/\x1b[2J\xe9.jpg") + '\0');

  // The same command again and again: what succeeded is skipped.
  const std::string resume =
      readme_block("find photos -name '*.jpg' -print0 | faceattr --batch --files0-from=- --resume=");
  ASSERT_FALSE(resume.empty()) << "the README's resume block";
  options.command = {"sh", "-c", resume};
  const runner::Result again = run(options);
  EXPECT_EQ(again.exit_status, 9) << again.err;
  EXPECT_EQ(again.err, "faceattr: 1 image: 0 succeeded, 1 failed (1 with status 3); 7 skipped, done before\n");
  EXPECT_EQ(requests_to(kDetectPath).size(), 7u);
  const std::string appended = read_file(dir_ / "lines.jsonl");
  EXPECT_EQ(std::count(appended.begin(), appended.end(), '\n'), 9) << appended;
  fs::remove(dir_ / "lines.jsonl");

  std::string machines = readme_block("find photos -name '*.jpg' -print0 | parallel -0");
  ASSERT_FALSE(machines.empty()) << "the README's block for many machines";
  const std::string hosts = "--sshlogin 1/host1,1/host2";
  ASSERT_NE(machines.find(hosts), std::string::npos) << machines;
  machines.replace(machines.find(hosts), hosts.size(), "--sshlogin 1/:");
  fs::remove(dir_ / "lines.jsonl");
  options.command = {"sh", "-c", machines};
  const runner::Result spread = run(options);
  // (GNU parallel's status counts the commands that failed: the one batch.)
  EXPECT_EQ(spread.exit_status, 1) << spread.err;
  EXPECT_EQ(spread.err, "faceattr: 8 images: 7 succeeded, 1 failed (1 with status 3)\n");
  const std::string spread_lines = read_file(dir_ / "lines.jsonl");
  EXPECT_EQ(std::count(spread_lines.begin(), spread_lines.end(), '\n'), 8) << spread_lines;
  EXPECT_EQ(requests_to(kTokenPath).size(), 3u);
}

TEST_F(Cli, ManyImagesRunInParallelEachWithItsOwnReply) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "runs the program by name, without a launcher";
  fs::create_directory(dir_ / "photos");
  for (int i = 0; i < 8; ++i) write_file(dir_ / "photos" / ("p" + std::to_string(i) + ".jpg"), image_bytes());
  runner::Options options;
  options.cwd = dir_.string();
  options.env = service_env();
  options.env["FACEATTR_OUTPUT"] = "json";
  const std::string commands = readme_block("export FACEATTR_OUTPUT=json\nfind photos");
  ASSERT_FALSE(commands.empty()) << "the README's many-images block";
  options.command = {"sh", "-c", commands};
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
