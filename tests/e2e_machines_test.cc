// Many machines for real: the README's GNU parallel block, run as it stands
// against two sshd of the test's own on loopback, each machine with its own
// settings file, the names of every kind of byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/handles.h"
#include "standin/tls.h"
#include "support/e2e_fixture.h"
#include "support/launch.h"
#include "support/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kSshd[] = "/usr/sbin/sshd";

bool runnable(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// An sshd of the test's own: its config, host key and keys that it takes in
// `folder`, listening on 127.0.0.1 at a free port; what it needs outside
// the folder (/run/sshd) in a mount namespace of its own, over a /run of
// its own. Each login's environment names `settings` and finds `bin` first.
class Sshd {
 public:
  Sshd(const fs::path& folder, const std::string& name, const fs::path& settings, const fs::path& bin)
      : port_(standin::closed_port()), log_(folder / (name + ".log")) {
    const fs::path config = folder / (name + "_config");
    std::ofstream(config) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (folder / "host_key").string()
                          << "\nPidFile none\nAuthorizedKeysFile " << (folder / "authorized_keys").string()
                          << "\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                             "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUseDNS no\n"
                             "SetEnv FACEATTR_CONFIG="
                          << settings.string() << " PATH=" << bin.string() << ":/usr/bin:/bin\nLogLevel INFO\n";
    const faceattr::UniqueFd log(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pid_ = testlaunch::launch(
        {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs none /run && mkdir /run/sshd && exec " + std::string(kSshd) + " -D -e -f \"$0\"",
                  config.string()},
         .stderr_fd = log.get(),
         .stdin_null = true});
    for (int i = 0; i < 500 && !loopback::connect_to(port_).valid() && running(); ++i)
      std::this_thread::sleep_for(20ms);
  }
  ~Sshd() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  bool listening() const { return running() && loopback::connect_to(port_).valid(); }
  int port() const { return port_; }
  std::string log() const { return read_file(log_); }

 private:
  int port_;
  fs::path log_;
  pid_t pid_ = 0;
};

using Machines = FaceAttr;

// The README's block over two machines (both this one, each an sshd of its
// own): every image once, a line each, its name exact, from both machines.
TEST_F(Machines, TheReadmesBlockRunsOverTwoSshdAsShown) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "the machines run the program by name";
  if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << "no " << kSshd << " (Debian's openssh-server)";
  if (!runnable("ssh") || !runnable("ssh-keygen") || !runnable("parallel")) {
    GTEST_SKIP() << "needs ssh, ssh-keygen and GNU parallel";
  }
  if (!mount_namespaces()) GTEST_SKIP() << "sshd needs root, and a mount namespace of its own for /run/sshd";

  const fs::path ssh = dir_ / "ssh";
  fs::create_directories(ssh);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (ssh / "host_key").string() + "' && ssh-keygen -q " +
                         "-t ed25519 -N '' -f '" + (ssh / "user_key").string() + "' && cp '" +
                         (ssh / "user_key.pub").string() + "' '" + (ssh / "authorized_keys").string() + "'")
                            .c_str()),
            0);
  // faceattr by name on each machine, and each machine's settings file.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(runner::program(), bin / "faceattr");
  std::vector<std::unique_ptr<Sshd>> machines;
  for (const char* name : {"host1", "host2"}) {
    const fs::path settings = ssh / (std::string(name) + ".conf");
    write_file(settings, "base_url = " + server_.base_url() + "\nclient_id = " + kClientId +
                             "\nclient_secret = " + kSecret + "\nca_file = " + server_.ca_file() + "\n");
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    machines.push_back(std::make_unique<Sshd>(ssh, name, settings, bin));
    if (!machines.back()->listening()) GTEST_SKIP() << "sshd cannot start here: " << machines.back()->log();
  }
  // The client's names for them, with the key that they take.
  std::ofstream(ssh / "config") << "Host host1\n  HostName 127.0.0.1\n  Port " << machines[0]->port()
                                << "\nHost host2\n  HostName 127.0.0.1\n  Port " << machines[1]->port()
                                << "\nHost *\n  User root\n  IdentityFile " << (ssh / "user_key").string()
                                << "\n  IdentitiesOnly yes\n  UserKnownHostsFile /dev/null\n"
                                   "  StrictHostKeyChecking no\n  BatchMode yes\n  LogLevel ERROR\n";

  // Names of every kind: a line end, quotes, a leading '-', a space, bytes
  // that are not UTF-8.
  fs::create_directories(dir_ / "photos" / "deeper");
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    static const char* const kinds[] = {"new\nline", "q'uo\"te", "-dash", "sp ace", "caf\xe9", "plain", "$HOME", "*"};
    names.push_back("photos/" + std::string(i % 2 == 0 ? "" : "deeper/") + kinds[i % 8] + std::to_string(i) + ".jpg");
    std::string bytes = "image " + names.back();
    bytes.resize(40, '.');
    write_file(dir_ / names.back(), bytes);
  }

  std::string block =
      readme_block("find photos -name '*.jpg' -print0 | parallel -0 -n 1000 --line-buffer --sshlogin 1/host1");
  ASSERT_FALSE(block.empty()) << "the README's block for many machines";
  // Shares of 4 names, so that both machines get some.
  block.replace(block.find("-n 1000"), 7, "-n 4");
  runner::Options options;
  options.command = {"sh", "-c", block};
  options.cwd = dir_.string();
  // No setting here: each machine has its own. parallel's ssh is told the
  // machines' names and keys.
  options.env = {
      {"PATH", std::getenv("PATH")}, {"HOME", dir_.string()}, {"PARALLEL_SSH", "ssh -F " + (ssh / "config").string()}};
  options.timeout = std::chrono::seconds(120);
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err.find("not set"), std::string::npos) << result.err;

  const std::string out = read_file(dir_ / "lines.jsonl");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::map<std::string, int> statuses;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const faceattr::JsonDoc doc(cJSON_Parse(line.c_str()));
    const cJSON* image = cJSON_GetObjectItemCaseSensitive(doc.get(), "image");
    const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(doc.get(), "image_base64");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "status");
    ASSERT_TRUE(cJSON_IsString(image) && cJSON_IsNumber(status)) << line;
    const std::string name = cJSON_IsString(bytes) ? from_base64(bytes->valuestring) : image->valuestring;
    EXPECT_FALSE(statuses.contains(name)) << "two lines for " << name;
    statuses[name] = status->valueint;
  }
  EXPECT_EQ(statuses.size(), names.size()) << out;
  for (const std::string& name : names) {
    EXPECT_EQ(statuses.count(name) == 1 ? statuses.at(name) : -1, 0) << name;
    std::string bytes = "image " + name;
    bytes.resize(40, '.');
    std::size_t sent = 0;
    for (const auto& request : server_.requests()) {
      if (request.target.starts_with(kDetectPath) && request.body == expected_body(base64_lines(bytes))) ++sent;
    }
    EXPECT_EQ(sent, 1u) << name;
  }
  for (const auto& machine : machines) {
    EXPECT_NE(machine->log().find("Accepted publickey for root"), std::string::npos) << "a machine had no share";
  }
}

}  // namespace
}  // namespace e2e
