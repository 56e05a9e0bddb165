#include "common/settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/who_may_write.h"
#include "support/files.h"

namespace faceattr {
namespace {

namespace fs = std::filesystem;

// The lambda owns the map, so the lookup stays valid after the caller's temporary is gone. An
// empty value is reported as not set, the same as a name that is absent.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(ParseSettingsFile, TakesKeyValueLinesAndSkipsCommentsAndBlanks) {
  auto file = parse_settings_file(
      "# comment\n\n  base_url  =  https://h  \r\n\tclient_id=abc# d\nclient_secret = a=b#c\"d'\n"
      "ca_file =\n   # indented comment",
      "cfg");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(*file,
            (SettingsFile{
                {"base_url", "https://h"}, {"client_id", "abc# d"}, {"client_secret", "a=b#c\"d'"}, {"ca_file", ""}}));
}

TEST(ParseSettingsFile, RefusesBadLinesNamingFileAndLineButNeverTheValue) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"client_id = a\nclient_secret\n", "cfg:2: expected \"key = value\""},
      {"\n\nclient_sekret = hunter2\n", "cfg:3: unknown key \"client_sekret\""},
      {"client_secret = one\n# x\nclient_secret = two\n", "cfg:3: client_secret is given twice (first on line 1)"},
      {" = v4lue\n", "cfg:1: missing key before \"=\""},
      // Found by fuzzing: a key with control bytes was echoed raw.
      {std::string("client\x01\0\x1b[2J_secret=v4lue\n", 26),
       "cfg:1: expected \"key = value\" with a key of letters, digits and _"},
      // What stands before the first "=" may be the secret key itself.
      {"client_secret: Zm9vYmFyYmF6cXV4=v4lue==\n",
       "cfg:1: expected \"key = value\" with a key of letters, digits and _"},
      // What a user means is not what the file says: never sent as a value.
      {"client_secret = v4lue   # my key\n",
       "cfg:1: client_secret has a comment after the \"=\"; put comments on lines of their own"},
      {"client_secret = v4lue\t# my key\n",
       "cfg:1: client_secret has a comment after the \"=\"; put comments on lines of their own"},
      {"client_secret = # v4lue to come\n",
       "cfg:1: client_secret has a comment after the \"=\"; put comments on lines of their own"},
      {"base_url = \"https://v4lue\"\n", "cfg:1: base_url's value is in quotes; write it without them"},
      {"client_secret = 'v4lue'\n", "cfg:1: client_secret's value is in quotes; write it without them"},
      {"client_secret = \"\"\n", "cfg:1: client_secret's value is in quotes; write it without them"},
  };
  for (const Case& c : cases) {
    auto file = parse_settings_file(c.text, "cfg");
    ASSERT_FALSE(file.ok()) << c.text;
    EXPECT_EQ(file.error().status, ExitStatus::kSettings);
    EXPECT_EQ(file.error().message, c.message);
    for (const char* value : {"hunter2", "one", "two", "v4lue", "Zm9vYmFy"}) {
      EXPECT_EQ(file.error().message.find(value), std::string::npos);
    }
  }
}

// Left in place, the three bytes would become part of the first key, which may hold only letters,
// digits and _. The literal is split after them so that the "c" of client_id is not read as
// another hex digit of \xBF.
TEST(ParseSettingsFile, SkipsAByteOrderMark) {
  auto file = parse_settings_file(
      "\xEF\xBB\xBF"
      "client_id = abc\n",
      "cfg");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(*file, (SettingsFile{{"client_id", "abc"}}));
}

TEST(CheckBaseUrl, AcceptsHttpsOriginsOnly) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"https://face.example.com", "https://face.example.com"},
      {"https://face.example.com/", "https://face.example.com"},
      {"HTTPS://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"https://[::1]:9", "https://[::1]:9"},
      {"https://h:65535", "https://h:65535"},
      // The zone is carried, never dropped.
      {"https://[fe80::1%25eth0]:8443", "https://[fe80::1%25eth0]:8443"},
      {"https://[fe80::1%25eth0]", "https://[fe80::1%25eth0]"},
  };
  for (const auto& [input, origin] : good) {
    auto checked = check_base_url(input);
    ASSERT_TRUE(checked.ok()) << input << ": " << checked.error().message;
    EXPECT_EQ(*checked, origin);
  }
  // Refused, each with what its message begins with; a bad port is named.
  const std::string port = "base_url has a port outside 1 to 65535";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://face.example.com", "base_url "},
      {"ftp://h", "base_url "},
      {"face.example.com", "base_url "},
      {"https://", "base_url "},
      {"https://h//", "base_url "},
      {"https://h/path", "base_url "},
      {"https://h?q=1", "base_url "},
      {"https://h#f", "base_url "},
      {"https://user:pw@h", "base_url "},
      {"https://user@h", "base_url must not carry a user name or password"},
      {"https://:pw@h", "base_url must not carry a user name or password"},
      {"", "base_url "},
      {"https://h x", "base_url "},
      {"https://h:0", port},
      {"https://h:65536", port},
      {"https://h:99999999999", "base_url "},
  };
  for (const auto& [input, message] : bad) {
    auto checked = check_base_url(input);
    ASSERT_FALSE(checked.ok()) << input;
    EXPECT_EQ(checked.error().status, ExitStatus::kSettings);
    EXPECT_EQ(checked.error().message.rfind(message, 0), 0u) << input << ": " << checked.error().message;
  }
}

// FACEATTR_CONFIG is taken as the file's own path, while the other two name folders to which the
// rest is added. A relative XDG_CONFIG_HOME is passed over in favour of HOME, and with none of
// them set the path is empty.
TEST(SettingsFilePath, FollowsFaceattrConfigThenXdgThenHome) {
  EXPECT_EQ(settings_file_path(env_of({{"FACEATTR_CONFIG", "/c"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/c");
  EXPECT_EQ(settings_file_path(env_of({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x/faceattr/config");
  EXPECT_EQ(settings_file_path(env_of({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})),
            "/h/.config/faceattr/config");
  EXPECT_EQ(settings_file_path(env_of({})), "");
}

class LoadSettings : public ::testing::Test {
 protected:
  std::string write_config(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path path = dir_ / "config";
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path.string();
  }
  // The required settings, with `more` beside them.
  static std::map<std::string, std::string> base(std::map<std::string, std::string> more = {}) {
    more.emplace("FACEATTR_BASE_URL", "https://h");
    more.emplace("FACEATTR_CLIENT_ID", "i");
    more.emplace("FACEATTR_CLIENT_SECRET", "s");
    return more;
  }
  testfiles::TempDir temp_{"faceattr-settings"};
  const fs::path dir_ = temp_.path();
};

// The choice is made setting by setting: client_id and timeout come from the environment (12 beats
// the file's 7), while the address, the secret and verbose still come from the file.
TEST_F(LoadSettings, TheEnvironmentWinsOverTheFile) {
  const std::string path = write_config(
      "base_url = https://file.example\nclient_id = file-id\nclient_secret = file-secret\ntimeout = 7\nverbose = "
      "yes\n");
  auto settings =
      load_settings(env_of({{"FACEATTR_CONFIG", path}, {"FACEATTR_CLIENT_ID", "env-id"}, {"FACEATTR_TIMEOUT", "12"}}));
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  EXPECT_EQ(settings->base_url, "https://file.example");
  EXPECT_EQ(settings->client_id, "env-id");
  EXPECT_EQ(settings->client_secret, "file-secret");
  EXPECT_EQ(settings->timeout_seconds, 12);
  EXPECT_TRUE(settings->verbose);
  EXPECT_TRUE(settings->warnings.empty());
}

TEST_F(LoadSettings, AMissingDefaultFileIsNoErrorButAMissingNamedOneIs) {
  // HOME leads to a default path under .config where nothing has been written, and the three
  // required settings come from the environment, so the load can succeed with no file at all.
  const auto env = std::map<std::string, std::string>{{"HOME", dir_.string()},
                                                      {"FACEATTR_BASE_URL", "https://h"},
                                                      {"FACEATTR_CLIENT_ID", "i"},
                                                      {"FACEATTR_CLIENT_SECRET", "s"}};
  auto settings = load_settings(env_of(env));
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  // Neither timeout nor verbose is set anywhere, so these are the built-in defaults.
  EXPECT_EQ(settings->timeout_seconds, 30);
  EXPECT_FALSE(settings->verbose);

  auto named = env;
  // Only this entry is added. The settings are still complete, so the refusal can come only from
  // the named file being absent.
  named["FACEATTR_CONFIG"] = (dir_ / "nope").string();
  auto refused = load_settings(env_of(named));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "cannot read settings file " + (dir_ / "nope").string() + ": No such file or directory");
}

// Where the default file cannot be (HOME a regular file, so that no
// folder can stand under it), it is absent, as a missing one is; a value
// left empty in the file is the default; a value that only begins with a
// quote is no quoted value, and is taken as it stands.
TEST_F(LoadSettings, TakesTheDefaultsWhereTheFileLeavesThem) {
  testfiles::write_file(dir_ / "home-file", "not a folder");
  auto home_a_file = load_settings(env_of(base({{"HOME", (dir_ / "home-file").string()}})));
  ASSERT_TRUE(home_a_file.ok()) << home_a_file.error().message;
  EXPECT_EQ(home_a_file->timeout_seconds, 30);

  const std::string path =
      write_config("base_url = https://h\nclient_id = i\nclient_secret = \"s3cret\ntimeout =\noutput =\njobs =\n");
  auto from_file = load_settings(env_of({{"FACEATTR_CONFIG", path}}));
  ASSERT_TRUE(from_file.ok()) << from_file.error().message;
  EXPECT_EQ(from_file->client_secret, "\"s3cret");
  EXPECT_EQ(from_file->timeout_seconds, 30);
  EXPECT_EQ(from_file->output, Output::kData);
  EXPECT_EQ(from_file->jobs, 4);
}

// A settings file whose read fails (a file of /proc that refuses it) is
// the settings' failure, said once: no loop, no abort.
TEST_F(LoadSettings, ASettingsFileWhoseReadFailsIsTheSettingsStatus) {
  auto refused = load_settings(env_of(base({{"FACEATTR_CONFIG", "/proc/self/mem"}})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, ExitStatus::kSettings);
  EXPECT_EQ(refused.error().message.rfind("cannot read settings file /proc/self/mem: ", 0), 0u)
      << refused.error().message;
}

TEST_F(LoadSettings, RefusesAFifoOrFolderAsTheSettingsFileAtOnce) {
  // Nothing ever opens the other end of this fifo. An ordinary blocking open for reading would
  // wait for a writer, so a loader that opened it that way would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const fs::path& path : {dir_ / "fifo", dir_}) {
    auto refused = load_settings(env_of({{"FACEATTR_CONFIG", path.string()}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, ExitStatus::kSettings);
    EXPECT_EQ(refused.error().message, "cannot read settings file " + path.string() + ": it is not a regular file");
  }
}

TEST_F(LoadSettings, TakesEveryFormOfTheFlagsAndOutputs) {
  for (const auto& [text, on] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                          {"yes", true},
                                                                          {"true", true},
                                                                          {"on", true},
                                                                          {"0", false},
                                                                          {"no", false},
                                                                          {"false", false},
                                                                          {"off", false}}) {
    auto settings = load_settings(env_of(base({{"FACEATTR_VERBOSE", text}})));
    ASSERT_TRUE(settings.ok()) << text;
    EXPECT_EQ(settings->verbose, on) << text;
  }
  for (const auto& [text, output] : std::vector<std::pair<std::string, Output>>{
           {"data", Output::kData}, {"json", Output::kJson}, {"table", Output::kTable}}) {
    auto settings = load_settings(env_of(base({{"FACEATTR_OUTPUT", text}})));
    ASSERT_TRUE(settings.ok()) << text;
    EXPECT_EQ(settings->output, output) << text;
  }
}

// Each setting's value taken, or refused with the settings' status in
// words that name the setting: the bounds of
// the lengths keep an absurd key from taking the secret-hiding tables (and
// the URLs) to hundreds of MiB.
TEST_F(LoadSettings, TakesOrRefusesEachValueInItsOwnWords) {
  const std::string timeout_refused = "timeout must be a whole number of seconds from 1 to 86400";
  const std::string jobs_refused = "jobs must be a whole number from 1 to 32";
  const std::string rate_refused =
      "rate must be N/s, N/m, N/h or N/d: at most N detection requests a second, minute, hour or day, N from 1 to "
      "1000000";
  struct Case {
    std::string variable;
    std::string value;
    std::string refused;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"FACEATTR_TIMEOUT", "0", timeout_refused},
      {"FACEATTR_TIMEOUT", "-5", timeout_refused},
      {"FACEATTR_TIMEOUT", "1.5", timeout_refused},
      {"FACEATTR_TIMEOUT", "30s", timeout_refused},
      {"FACEATTR_TIMEOUT", "99999999999999999999", timeout_refused},
      {"FACEATTR_TIMEOUT", "86400", ""},
      {"FACEATTR_TIMEOUT", "86401", timeout_refused},
      {"FACEATTR_VERBOSE", "maybe", "verbose must be 1 or 0 (or yes/no, true/false, on/off)"},
      {"FACEATTR_BASE_URL", "http://h",
       "base_url uses plain http, which would send the secret key in the clear (expected an https origin such as "
       "https://host or https://host:port)"},
      {"FACEATTR_CA_FILE", "/nonexistent.pem", "ca_file /nonexistent.pem cannot be read: No such file or directory"},
      {"FACEATTR_CLIENT_SECRET", std::string(1024, 's'), ""},
      {"FACEATTR_CLIENT_SECRET", std::string(1025, 's'), "client_secret is longer than 1024 bytes"},
      {"FACEATTR_CLIENT_SECRET", std::string(1000000, 's'), "client_secret is longer than 1024 bytes"},
      {"FACEATTR_CLIENT_ID", std::string(1024, 'i'), ""},
      {"FACEATTR_CLIENT_ID", std::string(1025, 'i'), "client_id is longer than 1024 bytes"},
      {"FACEATTR_BASE_URL", "https://" + std::string(2040, 'h'), ""},
      {"FACEATTR_BASE_URL", "https://" + std::string(2041, 'h'), "base_url is longer than 2048 bytes"},
      {"FACEATTR_JOBS", "1", ""},
      {"FACEATTR_JOBS", "32", ""},
      {"FACEATTR_JOBS", "0", jobs_refused},
      {"FACEATTR_JOBS", "33", jobs_refused},
      {"FACEATTR_JOBS", "4x", jobs_refused},
      {"FACEATTR_JOBS", "-1", jobs_refused},
      {"FACEATTR_RATE", "2/s", ""},
      {"FACEATTR_RATE", "1/d", ""},
      {"FACEATTR_RATE", "1000000/h", ""},
      {"FACEATTR_RATE", "0/s", rate_refused},
      {"FACEATTR_RATE", "1000001/s", rate_refused},
      {"FACEATTR_RATE", "5", rate_refused},
      {"FACEATTR_RATE", "5/", rate_refused},
      {"FACEATTR_RATE", "5/x", rate_refused},
      {"FACEATTR_RATE", "5/sec", rate_refused},
      {"FACEATTR_RATE", "/s", rate_refused},
      {"FACEATTR_RATE", "5/xs", rate_refused},
      {"FACEATTR_RATE", "5/ss", rate_refused},
  };
  for (const Case& c : cases) {
    auto settings = load_settings(env_of(base({{c.variable, c.value}})));
    const std::string shown = c.variable + "=" + c.value.substr(0, 40) + " (" + std::to_string(c.value.size()) + ")";
    EXPECT_EQ(settings.ok(), c.refused.empty()) << shown;
    if (!settings) {
      EXPECT_EQ(settings.error().status, ExitStatus::kSettings) << shown;
      EXPECT_EQ(settings.error().message, c.refused) << shown;
    }
  }
}

// A batch's transfers at once and its pace, from the file or the
// environment; the defaults: 4 at once, no pace.
TEST_F(LoadSettings, ReadsABatchsJobsAndRate) {
  auto defaults = load_settings(env_of(base()));
  ASSERT_TRUE(defaults.ok()) << defaults.error().message;
  EXPECT_EQ(defaults->jobs, 4);
  EXPECT_FALSE(defaults->rate.has_value());

  const std::string path = write_config("jobs = 9\nrate = 100/m\n");
  auto from_file = load_settings(env_of(base({{"FACEATTR_CONFIG", path}})));
  ASSERT_TRUE(from_file.ok()) << from_file.error().message;
  EXPECT_EQ(from_file->jobs, 9);
  ASSERT_TRUE(from_file->rate.has_value());
  EXPECT_EQ(from_file->rate->count, 100);
  EXPECT_EQ(from_file->rate->per, std::chrono::seconds(60));

  const std::pair<const char*, long> units[] = {{"3/s", 1}, {"3/m", 60}, {"3/h", 3600}, {"3/d", 86400}};
  for (const auto& [text, seconds] : units) {
    auto rate = parse_rate(text);
    ASSERT_TRUE(rate.ok()) << text;
    EXPECT_EQ(rate->count, 3);
    EXPECT_EQ(rate->per.count(), seconds) << text;
  }
}

TEST_F(LoadSettings, RefusesASettingsFileOverOneMiB) {
  // The size comes out at exactly 1 MiB: 2 bytes of "# ", 1048573 x's and the newline make
  // 1048576. It is all one comment line, so the file parses but sets nothing.
  const std::string path = write_config("# " + std::string((1 << 20) - 3, 'x') + "\n");
  auto settings = load_settings(env_of({{"FACEATTR_CONFIG", path}}));
  ASSERT_FALSE(settings.ok());
  // A file of exactly 1 MiB is read: what it lacks is the next complaint.
  EXPECT_EQ(settings.error().message.rfind("base_url is not set", 0), 0u) << settings.error().message;
  // Appending keeps what is there and adds one byte, 1048577 in all, the smallest size that must
  // be refused.
  std::ofstream(path, std::ios::app) << "x";
  auto refused = load_settings(env_of({{"FACEATTR_CONFIG", path}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "settings file " + path + " is larger than 1 MiB");
}

// Only a default file that is not there is passed over: one that is there
// but cannot be read (here a link that loops, which even root cannot read)
// stops the run.
TEST_F(LoadSettings, ADefaultFileThatCannotBeReadIsAnError) {
  const fs::path folder = dir_ / "faceattr";
  fs::create_directories(folder);
  // The target is relative to the link's own folder, so the link points at itself. Opening it
  // fails with an error other than "no such file", which is the difference this test turns on.
  fs::create_symlink("config", folder / "config");
  // The environment holds all the required settings, so a loader that passed over the broken file
  // would succeed and the test would notice.
  auto refused = load_settings(env_of({{"XDG_CONFIG_HOME", dir_.string()},
                                       {"FACEATTR_BASE_URL", "https://h"},
                                       {"FACEATTR_CLIENT_ID", "i"},
                                       {"FACEATTR_CLIENT_SECRET", "s"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, ExitStatus::kSettings);
  // Only the part up to the path is compared; the reason that follows it is left open.
  EXPECT_EQ(refused.error().message.rfind("cannot read settings file " + (folder / "config").string(), 0), 0u)
      << refused.error().message;
}

// The warning says who may read the file, and none comes where no one but
// its owner may (a group that may only write reads nothing).
TEST_F(LoadSettings, WarnsWhenOthersMayReadAFileHoldingTheSecret) {
  using fs::perms;
  struct Case {
    perms mode;
    std::string who;  // empty: no warning
  };
  const perms mine = perms::owner_read | perms::owner_write;
  // The warning names whoever has the read bit, with the mode in octal: 0600 plus the group's read
  // bit is 0640, and plus that of others 0604. The entry with only the group's write bit shows
  // that this warning is about reading alone.
  const std::vector<Case> cases = {
      {mine | perms::group_read, "its group (mode 0640)"},
      {mine | perms::others_read, "others (mode 0604)"},
      {mine | perms::group_read | perms::others_read, "its group and others (mode 0644)"},
      {mine | perms::group_write, ""},
      {mine, ""},
  };
  for (const Case& c : cases) {
    const std::string path = write_config("base_url = https://h\nclient_id = i\nclient_secret = s\n", c.mode);
    auto settings = load_settings(env_of({{"FACEATTR_CONFIG", path}}));
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    if (c.who.empty()) {
      EXPECT_TRUE(settings->warnings.empty()) << path;
      continue;
    }
    // Stops the test when there is no warning, since the next line reads the first one.
    ASSERT_EQ(settings->warnings.size(), 1u) << c.who;
    EXPECT_EQ(settings->warnings[0], "warning: settings file " + path + " holds client_secret and is readable by " +
                                         c.who + "; run chmod 600 " + path);
  }
  // Without the secret in it, the file may be shared.
  const std::string shared = write_config("base_url = https://h\n", fs::perms::owner_all | fs::perms::others_read);
  auto quiet = load_settings(
      env_of({{"FACEATTR_CONFIG", shared}, {"FACEATTR_CLIENT_ID", "i"}, {"FACEATTR_CLIENT_SECRET", "s"}}));
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->warnings.empty());
}

// A path in a message shows its control bytes as '?': a name cannot move the
// cursor or forge a line, in a refusal, a warning or the CA file's check.
TEST_F(LoadSettings, PathsInMessagesShowNoControlBytes) {
  const fs::path folder = dir_ / "a\x1b[2Jb\nc";
  fs::create_directory(folder);
  const std::string shown = (dir_ / "a?[2Jb?c").string();
  const std::string file = (folder / "config").string();
  const std::string keys = "base_url = https://h\nclient_id = i\nclient_secret = s\n";
  const auto written = [&](fs::perms file_mode, fs::perms folder_mode) {
    std::ofstream(file) << keys;
    fs::permissions(file, file_mode);
    fs::permissions(folder, folder_mode);
  };
  const fs::perms mine = fs::perms::owner_read | fs::perms::owner_write;
  std::vector<std::string> messages;
  written(mine | fs::perms::others_write, fs::perms::owner_all);
  messages.push_back(load_settings(env_of({{"FACEATTR_CONFIG", file}})).error().message);
  written(mine, fs::perms::all);
  messages.push_back(load_settings(env_of({{"FACEATTR_CONFIG", file}})).error().message);
  written(mine | fs::perms::group_read, fs::perms::owner_all);
  const auto warned = load_settings(env_of({{"FACEATTR_CONFIG", file}}));
  ASSERT_TRUE(warned.ok()) << warned.error().message;
  ASSERT_EQ(warned->warnings.size(), 1u);
  messages.push_back(warned->warnings[0]);
  written(mine, fs::perms::owner_all);
  messages.push_back(
      load_settings(env_of({{"FACEATTR_CONFIG", file}, {"FACEATTR_CA_FILE", (folder / "ca.pem").string()}}))
          .error()
          .message);
  // A settings file that is missing, a folder, too large, or has a line
  // that is no setting.
  const auto refusal = [&](const fs::path& path) {
    return load_settings(env_of({{"FACEATTR_CONFIG", path.string()}})).error().message;
  };
  messages.push_back(refusal(folder / "absent"));
  fs::create_directory(folder / "folder");
  messages.push_back(refusal(folder / "folder"));
  std::ofstream(file) << keys << std::string(std::size_t{1} << 20, '#');
  messages.push_back(refusal(file));
  std::ofstream(file) << "no setting\n";
  messages.push_back(refusal(file));
  const std::vector<std::size_t> times = {1, 2, 2, 1, 1, 1, 1, 1};  // how often each names the path
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].find_first_of("\x1b\n"), std::string::npos) << messages[i];
    std::size_t count = 0;
    for (std::size_t at = 0; (at = messages[i].find(shown, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, times[i]) << messages[i];
  }
}

// A settings file decides where the secret key goes: one that another user
// could have written, or put in its folder, is refused whatever it holds.
TEST_F(LoadSettings, RefusesASettingsFileThatOthersCouldHaveWritten) {
  const uid_t me = ::geteuid();
  const gid_t mine = ::getegid();
  const std::string file_rule = ": it decides where the secret key is sent; make it yours alone (chmod go-w)";
  const std::string folder_rule = ": another user could put a settings file of their own there (chmod go-w)";
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    uid_t owner;              // of the file
    gid_t group;              // of the file
    std::string refused;      // empty: taken
    bool needs_root = false;  // to give the file away
  };
  const std::vector<Case> cases = {
      {"mine alone", 0600, 0700, me, mine, ""},
      {"writable by others", 0602, 0700, me, mine, "file is writable by others (mode 0602)"},
      // The mode as it is, its special bits too; a sticky bit is a pass for
      // a folder's names, never for a file's text.
      {"writable by others, setuid", 04666, 0700, me, mine, "file is writable by others (mode 4666)"},
      {"writable by others, sticky", 01602, 0700, me, mine, "file is writable by others (mode 1602)"},
      {"in a folder others can write", 0600, 0777, me, mine, "folder is writable by others (mode 0777)"},
      {"in a folder my private group can write", 0600, 0770, me, mine, "", true},
      {"in a sticky folder others can write", 0600, 01777, me, mine, ""},
      // Root's own group has no other member: a private group.
      {"writable by my private group", 0620, 0700, me, mine, "", true},
      {"writable by a group with other members", 0620, 0700, me, 65534,
       "file is writable by a group with other members (mode 0620)", true},
      {"another user's", 0600, 0700, 65534, mine, "file is owned by another user (uid 65534)", true},
  };
  // A group that lists someone else among its members, where this system
  // has one.
  std::vector<Case> all = cases;
  setgrent();
  while (const group* listed = getgrent()) {
    const passwd* owner = getpwuid(me);
    bool other = false;
    for (char* const* member = listed->gr_mem; *member != nullptr; ++member)
      other |= owner && owner->pw_name != std::string(*member);
    if (!other) continue;
    all.push_back({"writable by a group that lists another member", 0620, 0700, me, listed->gr_gid,
                   "file is writable by a group with other members (mode 0620)", true});
    break;
  }
  endgrent();
  // A group the system has no entry for: no one can say who is in it.
  gid_t unknown = 54321;
  while (getgrgid(unknown) != nullptr) ++unknown;
  all.push_back({"writable by a group the system does not know", 0620, 0700, me, unknown,
                 "file is writable by a group with other members (mode 0620)", true});
  for (const Case& c : all) {
    const bool gives_away = c.owner != me || c.group != mine;
    // Root's own group has no other member; another user's may.
    if (c.needs_root && !gives_away && me != 0) continue;
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    const fs::path path = folder / "config";
    std::ofstream(path) << "base_url = https://h\nclient_id = i\nclient_secret = s\n";
    // Whether the file can be given away is tried, not guessed from the uid:
    // root in a user namespace that maps only itself cannot.
    if (::chown(path.c_str(), c.owner, c.group) != 0) {
      ASSERT_TRUE(gives_away) << c.name << ": " << std::strerror(errno);
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot give the file away (" << std::strerror(errno) << ")\n";
      continue;
    }
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    auto settings = load_settings(env_of({{"FACEATTR_CONFIG", path.string()}}));
    if (c.refused.empty()) {
      EXPECT_TRUE(settings.ok()) << c.name << ": " << settings.error().message;
      continue;
    }
    ASSERT_FALSE(settings.ok()) << c.name;
    EXPECT_EQ(settings.error().status, ExitStatus::kSettings);
    const std::string message = c.refused.starts_with("file ")
                                    ? "settings file " + path.string() + c.refused.substr(4) + file_rule
                                    : "the folder " + folder.string() + " of settings file " + path.string() +
                                          c.refused.substr(6) + folder_rule;
    EXPECT_EQ(settings.error().message, message) << c.name;
  }
}

// Every folder on the way up to the home folder counts, the home folder
// included, and where the file is a link, its target's folders too; an ACL
// that lets someone else write counts as the mode would.
TEST_F(LoadSettings, RefusesWhatOthersCouldWriteOnTheWayUpOrThroughALinkOrAnAcl) {
  const std::string file_rule = ": it decides where the secret key is sent; make it yours alone (chmod go-w)";
  const std::string folder_rule = ": another user could put a settings file of their own there (chmod go-w)";
  // An access ACL as the system stores it: user::rw-, then `named` (a
  // named user or group entry, tag 2 or 8, with write), group::r--, mask::rw-,
  // other::---.
  const auto acl = [](unsigned tag, unsigned id, unsigned group_perm = 4, unsigned named_perm = 6,
                      unsigned mask_perm = 6) {
    std::string xattr = {2, 0, 0, 0};
    std::vector<std::array<unsigned, 3>> entries = {{0x01, 6, 0xffffffff},
                                                    {tag, named_perm, id},
                                                    {0x04, group_perm, 0xffffffff},
                                                    {0x10, mask_perm, 0xffffffff},
                                                    {0x20, 0, 0xffffffff}};
    std::sort(entries.begin(), entries.end());  // the system takes them in the order of their tags
    for (const auto& [entry_tag, perm, entry_id] : entries) {
      for (unsigned value : {entry_tag, perm})
        xattr += {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
      for (int i = 0; i < 4; ++i) xattr += static_cast<char>((entry_id >> (8 * i)) & 0xff);
    }
    return xattr;
  };
  struct Case {
    const char* name;
    mode_t home_mode;
    mode_t config_folder_mode;  // home/.config
    std::string acl;            // on the file
    bool link_to_open_folder;   // the file a link into a folder of mode 0777
    std::string refused;        // "file ..." or "<folder> ...", relative to the home folder; empty: taken
    gid_t group = ::getegid();  // of the file
    mode_t parent_mode = 0700;  // of the home folder's folder
    const char* home_as = "";   // what HOME adds to the home folder's name
    // ~/.config/faceattr a link to a folder faceattr in this folder of the
    // home folder (as dotfile managers make them); "open" is mode 0777.
    const char* folder_link_into = nullptr;
    bool home_a_link = false;  // HOME names a link to the home folder
  };
  const std::vector<Case> cases = {
      {"all mine", 0700, 0700, "", false, ""},
      {"home writable by others", 0757, 0700, "", false, ". is writable by others (mode 0757)"},
      {"~/.config writable by others", 0700, 0777, "", false, ".config is writable by others (mode 0777)"},
      {"a link into a folder others can write", 0700, 0700, "", true, "open is writable by others (mode 0777)"},
      {"an ACL for another user", 0700, 0700, acl(0x02, 65534), false, "file lets user 65534 write through an ACL"},
      {"an ACL for a group with other members", 0700, 0700, acl(0x08, 65534), false,
       "file lets group 65534 write through an ACL"},
      {"an ACL for myself", 0700, 0700, acl(0x02, ::geteuid()), false, ""},
      // With an ACL, the mode's group bits are the mask: the owning group's
      // own entry says whether it may write.
      {"an ACL that lets a shared owning group write", 0700, 0700, acl(0x02, ::geteuid(), 6), false,
       "file is writable by a group with other members (mode 0660)", 65534},
      {"an ACL that lets a shared owning group read", 0700, 0700, acl(0x02, ::geteuid(), 4), false, "", 65534},
      {"an ACL that lets another user read", 0700, 0700, acl(0x02, 65534, 4, 4), false, ""},
      {"an ACL that lets another user write, within a mask of r--", 0700, 0700, acl(0x02, 65534, 4, 6, 4), false, ""},
      {"an ACL for a user above 65535", 0700, 0700, acl(0x02, 70000), false,
       "file lets user 70000 write through an ACL"},
      // The user's own private group (root's, or faceattr-tests' under
      // tests/as-ordinary-user, whose gid is not its uid).
      {"an ACL that lets my own private group write", 0700, 0700, acl(0x02, ::geteuid(), 6), false, ""},
      {"an ACL for my own private group by name", 0700, 0700, acl(0x08, ::getegid()), false, ""},
      {"the settings folder a link into a folder others can write", 0700, 0700, "", false,
       "open is writable by others (mode 0777)", ::getegid(), 0700, "", "open"},
      {"the settings folder a link into a folder of mine", 0700, 0700, "", false, "", ::getegid(), 0700, "", "mine"},
      // Whoever may write the folder that holds the link may replace it.
      {"the settings folder a link, in a folder others can write", 0700, 0777, "", false,
       ".config is writable by others (mode 0777)", ::getegid(), 0700, "", "mine"},
      // The walk up stops at the home folder however HOME spells it: what
      // is above it is not the user's to answer for.
      {"HOME with a dot after it, in a folder others can write", 0700, 0700, "", false, "", ::getegid(), 0777, "/."},
      {"HOME with a slash after it, in a folder others can write", 0700, 0700, "", false, "", ::getegid(), 0777, "/"},
      {"HOME a link to the home folder, in a folder others can write", 0700, 0700, "", false, "", ::getegid(), 0777, "",
       nullptr, true},
  };
  for (const Case& c : cases) {
    const fs::path home = dir_ / c.name / "home";
    fs::create_directories(home / "open");
    if (c.folder_link_into != nullptr) {
      fs::create_directories(home / c.folder_link_into / "faceattr");
      fs::create_directories(home / ".config");
      fs::create_directory_symlink(home / c.folder_link_into / "faceattr", home / ".config" / "faceattr");
    }
    fs::create_directories(home / ".config" / "faceattr");
    const fs::path path = home / ".config" / "faceattr" / "config";
    const fs::path written = c.link_to_open_folder ? home / "open" / "config" : path;
    std::ofstream(written) << "base_url = https://h\nclient_id = i\nclient_secret = s\n";
    ASSERT_EQ(::chmod(written.c_str(), 0600), 0);
    if (c.group != ::getegid() && ::chown(written.c_str(), ::geteuid(), c.group) != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot give the file group " << c.group << "\n";
      continue;
    }
    if (c.link_to_open_folder) fs::create_symlink(written, path);
    if (!c.acl.empty() && ::setxattr(written.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": this file system keeps no ACLs (" << std::strerror(errno) << ")\n";
      continue;
    }
    ASSERT_EQ(::chmod((home / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((home / ".config").c_str(), c.config_folder_mode), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.home_mode), 0);
    ASSERT_EQ(::chmod((dir_ / c.name).c_str(), c.parent_mode), 0);
    const fs::path home_as = c.home_a_link ? dir_ / c.name / "linked" : home;
    if (c.home_a_link) fs::create_directory_symlink(home, home_as);
    auto settings = load_settings(env_of({{"HOME", home_as.string() + c.home_as}}));
    if (c.refused.empty()) {
      EXPECT_TRUE(settings.ok()) << c.name << ": " << settings.error().message;
      continue;
    }
    ASSERT_FALSE(settings.ok()) << c.name;
    EXPECT_EQ(settings.error().status, ExitStatus::kSettings);
    const auto space = c.refused.find(' ');
    const std::string what = c.refused.substr(0, space);
    const std::string folder = what == "." ? home.string() : (home / what).string();
    EXPECT_EQ(settings.error().message, what == "file"
                                            ? "settings file " + path.string() + c.refused.substr(4) + file_rule
                                            : "the folder " + folder + " of settings file " + path.string() +
                                                  c.refused.substr(space) + folder_rule)
        << c.name;
  }
}

// An access ACL is read only when it is whole: a version-2 header and
// entries of 8 bytes each.
TEST(ParseAcl, TakesOnlyAWholeVersion2List) {
  const std::string header = {2, 0, 0, 0};
  const std::string entry = {2, 0, 6, 0, 7, 0, 0, 0};  // user 7, rw-
  EXPECT_EQ(parse_acl(header + entry).size(), 1u);
  EXPECT_EQ(parse_acl(header + entry + entry).size(), 2u);
  for (const std::string& bad : {std::string(), header.substr(0, 3), header + entry.substr(0, 7),
                                 std::string{1, 0, 0, 0} + entry, header + entry + entry.substr(0, 4)}) {
    EXPECT_TRUE(parse_acl(bad).empty()) << bad.size();
  }
}

// A group is the user's own only when no one else belongs to it, whether
// listed in the group database or by having it as their primary group.
TEST(PrivateGroup, HoldsNoOneButTheUser) {
  // The number itself means nothing here; it need only differ from 100, the primary group in the
  // cases where the user's own is another one.
  constexpr gid_t kGroup = 7;
  struct Case {
    const char* name;
    gid_t my_primary;
    std::vector<std::string> listed;
    std::vector<std::string> primary_users;  // whose primary group it is
    bool is_private;
  };
  // The user must belong to the group, by listing or as primary group, and nobody else may in
  // either way. Hence the last case: a group without members is not private, because the user is
  // not in it.
  const std::vector<Case> cases = {
      {"my primary group, no one listed", kGroup, {}, {"me"}, true},
      {"listed alone", 100, {"me"}, {}, true},
      {"listed beside another", 100, {"me", "bob"}, {}, false},
      {"my primary group and another user's", kGroup, {}, {"me", "bob"}, false},
      {"another user's primary group, I am listed", 100, {"me"}, {"bob"}, false},
      {"no one's", 100, {}, {}, false},
  };
  for (const Case& c : cases) {
    // The members are passed in as plain lists, so the rule can be tried without root and without
    // depending on the groups this system has.
    EXPECT_EQ(private_group("me", c.my_primary, kGroup, c.listed, c.primary_users), c.is_private) << c.name;
  }
}

}  // namespace
}  // namespace faceattr
