// Settings from the environment and the settings file: what stops a run
// before anything is sent, what a file may hold, and who may read it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using SettingsRun = FaceAttr;

// Each row takes the working environment of service_env() and spoils one setting, so the refusal
// can be laid to that setting alone. A new row needs the start of its message, and any file it
// names must be made before the loop.
TEST_F(SettingsRun, BadSettingsStopTheRunBeforeAnything) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;  // empty: the setting is left out
    // Compared as a prefix, so a row may stop before wording it does not pin.
    std::string message;
  };
  // The table only builds path strings; the FIFO, the links and the large file they name are made
  // below it, before the first run.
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
      // Refused before it is read: no real bundle is near that size.
      {"a CA file of 17 MiB", "FACEATTR_CA_FILE", (dir_ / "huge.pem").string(),
       "faceattr: ca_file " + (dir_ / "huge.pem").string() +
           " cannot be read: it is larger than 16 MiB, more than any set of certificates\n"},
      {"an SSL_CERT_FILE of 17 MiB", "SSL_CERT_FILE", (dir_ / "huge.pem").string(),
       "faceattr: SSL_CERT_FILE " + (dir_ / "huge.pem").string() + " cannot be read: it is larger than 16 MiB"},
      {"no SSL_CERT_FILE", "SSL_CERT_FILE", "/nonexistent/ca.pem",
       "faceattr: SSL_CERT_FILE /nonexistent/ca.pem cannot be read: "},
      {"SSL_CERT_DIR a file", "SSL_CERT_DIR", (dir_ / "cat.jpg").string(),
       "faceattr: SSL_CERT_DIR " + (dir_ / "cat.jpg").string() + " cannot be read: "},
  };
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // run.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, while /dev/null ends at once; both must be refused for
  // their kind, not for what they yield.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink("/dev/null", dir_ / "null");
  // The temporary stream is closed at the end of this statement, so its line is on disk before the
  // file is resized.
  std::ofstream(dir_ / "huge.pem") << "-----BEGIN CERTIFICATE-----\n";
  // 17 << 20 is 17825792 bytes, just over the limit of 16 MiB, 16777216 bytes.
  fs::resize_file(dir_ / "huge.pem", std::uintmax_t{17} << 20);  // sparse: the test writes 17 MiB of nothing
  for (const Case& c : cases) {
    // A fresh copy for each row, so that no row inherits another's bad value.
    auto env = service_env();
    if (c.value.empty()) {
      // Erased rather than set to "", because a variable that is set but empty is a case of its
      // own, tested below.
      env.erase(c.key);
    } else {
      env[c.key] = c.value;
    }
    // OpenSSL's variables count only without a CA setting.
    if (c.key.starts_with("SSL_")) env.erase("FACEATTR_CA_FILE");
    const runner::Result result = run({"cat.jpg"}, env);
    EXPECT_EQ(result.exit_status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // rfind with position 0 can match only at the very start: it gives 0 for a prefix and npos
    // otherwise.
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << c.name << ": " << result.err;
    // A single line end shows that the run stopped at the first problem and added no second
    // message.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
  }
  // Checked once after the loop, so it covers every row: no request reached the server and no side
  // file was left.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64"));
}

// The environment passed to the run names only the settings file. That file also tries a comment,
// a slash after the base URL, and spaces before a key and around a value.
TEST_F(SettingsRun, SettingsComeFromTheFileWhenTheEnvironmentLacksThem) {
  auto env = service_env();
  // With the byte-order mark that editors on phones write.
  write_file(dir_ / "config", "\xEF\xBB\xBF# faceattr\nbase_url = " + env["FACEATTR_BASE_URL"] +
                                  "/\nclient_id=" + kClientId + "\n  client_secret =  " + kSecret +
                                  "  \nca_file = " + server_.ca_file() + "\n");
  ::chmod((dir_ / "config").c_str(), 0600);
  const runner::Result result = run({"cat.jpg"}, {{"FACEATTR_CONFIG", (dir_ / "config").string()}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // This relies on the mode 0600 set above: a file that holds the secret and is readable by others
  // draws a warning.
  EXPECT_EQ(result.err, "");
  // An exact match, so neither the trailing slash nor the spaces around the secret may leak into
  // the request.
  EXPECT_EQ(requests_to(kTokenPath), std::vector<std::string>{kTokenTarget});
}

// A group that the user and group databases know only through a service
// of the system's (LDAP or sssd; here nss_wrapper's files), not through
// /etc/group, is judged as those databases give it: the user's own private
// group may write the settings file, which is taken.
TEST_F(SettingsRun, AGroupKnownOnlyToADirectoryServiceIsJudgedAsItSays) {
  // The preloaded library is built for this machine, not for an emulated one.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to a group";
  std::string wrapper;
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                          "/usr/lib/libnss_wrapper.so"}) {
    if (fs::exists(lib)) wrapper = lib;
  }
  if (wrapper.empty()) GTEST_SKIP() << "needs libnss-wrapper (scripts/install-deps --tests installs it)";
  gid_t gid = 54321;
  while (::getgrgid(gid) != nullptr) ++gid;
  write_file(dir_ / "passwd", read_file("/etc/passwd"));
  write_file(dir_ / "group", read_file("/etc/group") + "directory-group:x:" + std::to_string(gid) + ":root\n");
  const fs::path folder = dir_ / "settings";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path config = folder / "config";
  auto env = service_env();
  write_file(config, "base_url = " + env["FACEATTR_BASE_URL"] + "\nclient_id = " + kClientId +
                         "\nclient_secret = " + kSecret + "\nca_file = " + server_.ca_file() + "\n");
  ASSERT_EQ(::chown(config.c_str(), 0, gid), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(config.c_str(), 0620), 0);
  const std::map<std::string, std::string> from_file = {{"FACEATTR_CONFIG", config.string()}};
  // Through /etc/group alone, no one can say who is in the group.
  const runner::Result unknown = run({"cat.jpg"}, from_file);
  EXPECT_EQ(unknown.exit_status, 2) << unknown.err;
  EXPECT_NE(unknown.err.find("is writable by a group with other members (mode 0620)"), std::string::npos)
      << unknown.err;
  auto through_service = from_file;
  through_service["LD_PRELOAD"] = wrapper;
  through_service["NSS_WRAPPER_PASSWD"] = (dir_ / "passwd").string();
  through_service["NSS_WRAPPER_GROUP"] = (dir_ / "group").string();
  through_service["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  const runner::Result known = run({"cat.jpg"}, through_service);
  EXPECT_EQ(known.exit_status, 0) << known.err;
  EXPECT_EQ(known.err, "");
}

// A variable that is set but empty counts as unset: the file's value holds.
TEST_F(SettingsRun, AnEmptyEnvironmentVariableLeavesTheFilesValue) {
  write_file(dir_ / "config", std::string("client_id = ") + kClientId + "\n");
  auto env = service_env();
  env["FACEATTR_CONFIG"] = (dir_ / "config").string();
  // Overwrites the good value from service_env(), which leaves the file as the only source of the
  // client id.
  env["FACEATTR_CLIENT_ID"] = "";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(requests_to(kTokenPath), std::vector<std::string>{kTokenTarget});
}

TEST_F(SettingsRun, ABadSettingsFileNamesItsLineButNeverTheSecret) {
  const std::string config = (dir_ / "config").string();
  write_file(config, "base_url = https://h\nclient_secret " + std::string(kSecret) + "\n");
  const runner::Result result = run({"cat.jpg"}, {{"FACEATTR_CONFIG", config}});
  EXPECT_EQ(result.exit_status, 2);
  // Comparing the whole text proves that the faulty line, which holds the secret, is not quoted.
  EXPECT_EQ(result.err, "faceattr: " + config + ":2: expected \"key = value\"\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SettingsRun, WarnsOfASettingsFileOthersMayReadButGoesOn) {
  const fs::path config = dir_ / "config";
  write_file(config, "client_secret = " + std::string(kSecret) + "\n");
  // Replaces the mode outright, whatever the umask was: 0400 + 0200 + 0040 + 0004 gives the 0644
  // that the warning quotes.
  fs::permissions(config,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto env = service_env();
  // With the secret gone from the environment, the run can succeed only by taking it from the file
  // it warns about.
  env.erase("FACEATTR_CLIENT_SECRET");
  env["FACEATTR_CONFIG"] = config.string();
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "faceattr: warning: settings file " + config.string() +
                            " holds client_secret and is readable by its group and others (mode 0644); run chmod 600 " +
                            config.string() + "\n");
  EXPECT_EQ(result.out, kExpectedOut);
}

}  // namespace
}  // namespace e2e
