// Trying faceattr without an account: the stand-in as a program of its own,
// which checks requests as the service would, and scripts/try around it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "support/e2e_fixture.h"
#include "support/launch.h"
#include "support/loopback.h"
#include "support/tls_client.h"

namespace e2e {
namespace {

using StandIn = FaceAttr;

// The example reply as faceattr prints it: one face, the five attributes.
std::string example_printed() {
  return "data:" + std::string(R"({
	"error_code":	0,
	"error_msg":	"SUCCESS",
	"log_id":	3598421577,
	"timestamp":	1766400000,
	"cached":	0,
	"result":	{
		"face_num":	1,
		"face_list":	[{
				"face_token":	"face-0001",
				"location":	{
					"left":	118.4,
					"top":	96.2,
					"width":	204,
					"height":	198,
					"rotation":	-3
				},
				"face_probability":	1,
				"face_type":	{
					"type":	"human",
					"probability":	0.99
				},
				"gender":	{
					"type":	"female",
					"probability":	0.98
				},
				"age":	28,
				"beauty":	72.35,
				"emotion":	{
					"type":	"happy",
					"probability":	0.91
				}
			}]
	}
}
)");
}

TEST_F(StandIn, TheTryScriptRunsFaceattrAgainstTheStandInWithoutAnAccount) {
  runner::Options options;
  options.command = {FACEATTR_SOURCE_DIR "/scripts/try"};
  options.env = {{"FACEATTR_BUILD", FACEATTR_BUILD_DIR}};
  const runner::Result made = run(options);
  EXPECT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(made.out, example_printed());
  EXPECT_TRUE(std::regex_match(made.err, std::regex("faceattr: trying .*/photo\\.jpg against the local stand-in at "
                                                    "https://127\\.0\\.0\\.1:[0-9]+\n")))
      << made.err;

  // On an image of the user's: its side file stays beside it, as in any run.
  options.command.push_back((dir_ / "cat.jpg").string());
  const runner::Result given = run(options);
  EXPECT_EQ(given.exit_status, 0) << given.err;
  EXPECT_EQ(given.out, example_printed());
  EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64);

  // faceattr's own status comes back.
  options.command.back() = (dir_ / "missing.jpg").string();
  EXPECT_EQ(run(options).exit_status, 3);
}

// The faceattr-standin program, started with `args`; stopped with `signal`
// when the test is done with it.
class StandinProcess {
 public:
  explicit StandinProcess(std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), FACEATTR_STANDIN);
    pid_ = testlaunch::launch({.argv = args, .stdout_fd = out[1]});
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(out[0]);
    std::smatch match;
    if (std::regex_match(line_, match,
                         std::regex("FACEATTR_BASE_URL=https://127\\.0\\.0\\.1:([0-9]+) "
                                    "FACEATTR_CA_FILE=(.*/ca\\.pem)"))) {
      port_ = std::stoi(match[1].str());
      ca_file_ = match[2].str();
    }
  }
  ~StandinProcess() { stop(SIGTERM); }

  // Its status once `signo` has ended it.
  int stop(int signo) {
    if (pid_ == 0) return status_;
    ::kill(pid_, signo);
    ::waitpid(pid_, &status_, 0);
    pid_ = 0;
    return status_;
  }
  bool running() const { return pid_ != 0 && ::kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }
  // Its peak memory so far, in KiB.
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  const std::string& line() const { return line_; }
  int port() const { return port_; }
  const fs::path& ca_file() const { return ca_file_; }

 private:
  pid_t pid_ = 0;
  int status_ = 0;
  std::string line_;
  int port_ = 0;
  fs::path ca_file_;
};

// Every signal that would end it ends it cleanly, and what it made goes.
TEST(StandinProgram, PrintsItsSettingsAndRemovesWhatItMadeWhenStopped) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    StandinProcess standin;
    ASSERT_NE(standin.port(), 0) << standin.line();
    EXPECT_NE(read_file(standin.ca_file()).find("BEGIN CERTIFICATE"), std::string::npos);
    const int status = standin.stop(signo);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signo;
    EXPECT_FALSE(fs::exists(standin.ca_file().parent_path())) << signo;
  }
  // SIGPIPE is not among them: a client that goes away shows as a failed
  // write, and the stand-in goes on serving.
  StandinProcess standin;
  ASSERT_NE(standin.port(), 0) << standin.line();
  ::kill(standin.pid(), SIGPIPE);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the signal to land
  int status = 0;
  EXPECT_EQ(::waitpid(standin.pid(), &status, WNOHANG), 0) << "ended by SIGPIPE";
  const faceattr::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(standin.port()));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// In a folder it is given, it makes a folder of its own: a ca.pem there, or
// a link of that name, is neither written nor removed.
TEST(StandinProgram, TouchesNothingInTheFolderItIsGiven) {
  testfiles::TempDir temp("faceattr-standin-dir");
  const fs::path mine = temp.path() / "mine";
  const fs::path linked = temp.path() / "linked";
  fs::create_directories(mine);
  fs::create_directories(linked);
  write_file(mine / "ca.pem", "my own\n");
  write_file(temp.path() / "victim.txt", "keep me\n");
  fs::create_symlink("../victim.txt", linked / "ca.pem");
  for (const fs::path& folder : {mine, linked}) {
    StandinProcess standin({"--dir", folder.string()});
    ASSERT_NE(standin.port(), 0) << standin.line();
    EXPECT_EQ(standin.ca_file().parent_path().parent_path(), folder);
    EXPECT_NE(read_file(standin.ca_file()).find("BEGIN CERTIFICATE"), std::string::npos);
    standin.stop(SIGTERM);
    EXPECT_FALSE(fs::exists(standin.ca_file().parent_path()));
  }
  EXPECT_EQ(read_file(mine / "ca.pem"), "my own\n");
  EXPECT_TRUE(fs::is_symlink(linked / "ca.pem"));
  EXPECT_EQ(read_file(temp.path() / "victim.txt"), "keep me\n");
}

// Its command line: each option with a value in range, or a word of why.
TEST(StandinProgram, TakesItsOptionsOrSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--port", "0"}, 2, "faceattr-standin: --port takes a port number from 1 to 65535"},
      {{"--port", "65536"}, 2, "faceattr-standin: --port takes a port number from 1 to 65535"},
      {{"--port"}, 2, "faceattr-standin: unknown argument --port"},
      {{"--max-body-mib", "0"}, 2, "faceattr-standin: --max-body-mib takes a number from 1 to 4096"},
      {{"--max-body-mib", "4097"}, 2, "faceattr-standin: --max-body-mib takes a number from 1 to 4096"},
      {{"--max-body-mib"}, 2, "faceattr-standin: unknown argument --max-body-mib"},
      {{"--idle-seconds", "3601"}, 2, "faceattr-standin: --idle-seconds takes a number from 1 to 3600"},
      {{"--idle-seconds", "5s"}, 2, "faceattr-standin: --idle-seconds takes a number from 1 to 3600"},
      {{"--idle-seconds"}, 2, "faceattr-standin: unknown argument --idle-seconds"},
      {{"--dir"}, 2, "faceattr-standin: unknown argument --dir"},
      {{"--client-id"}, 2, "faceattr-standin: unknown argument --client-id"},
      {{"--client-secret"}, 2, "faceattr-standin: unknown argument --client-secret"},
      {{"--colour"}, 2, "faceattr-standin: unknown argument --colour"},
      {{"--colour", "blue"}, 2, "faceattr-standin: unknown argument --colour"},
      {{"--detect-delay-ms", "60001"}, 2, "faceattr-standin: --detect-delay-ms takes a number from 0 to 60000"},
      {{"--detect-delay-ms"}, 2, "faceattr-standin: unknown argument --detect-delay-ms"},
  };
  for (const Case& c : cases) {
    runner::Options options;
    options.command = {FACEATTR_STANDIN};
    options.command.insert(options.command.end(), c.args.begin(), c.args.end());
    options.timeout = std::chrono::seconds(10);
    const runner::Result result = runner::run(options);
    const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(result.exit_status, c.status) << name;
    if (c.status == 0) {
      EXPECT_EQ(result.out.rfind("usage: faceattr-standin [--port PORT]", 0), 0u) << name << ": " << result.out;
    } else {
      EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err) << name;
    }
  }
  // Values in range, and --control: it counts connections and stops at the
  // end of its input.
  runner::Options options;
  const int port = standin::closed_port();
  options.command = {"sh", "-c",
                     "(sleep 1; echo connections; echo connections) | \"$0\" --control --port " + std::to_string(port) +
                         " --max-body-mib 4096 --idle-seconds 1 --dir \"$TMPDIR\" --client-id a --client-secret b",
                     FACEATTR_STANDIN};
  const runner::Result controlled = runner::run(options);
  EXPECT_EQ(controlled.exit_status, 0) << controlled.err;
  EXPECT_TRUE(std::regex_match(controlled.out, std::regex("FACEATTR_BASE_URL=https://127\\.0\\.0\\.1:" +
                                                          std::to_string(port) + " FACEATTR_CA_FILE=.*\n0\n0\n")))
      << controlled.out;
}

// A body over the cap it is given is refused at its head, as front ends do;
// a port it cannot listen on ends it with a word of why.
TEST(StandinProgram, HoldsToItsBodyCapAndSaysWhenItCannotListen) {
  using namespace std::chrono_literals;
  StandinProcess capped({"--max-body-mib", "1"});
  ASSERT_NE(capped.port(), 0) << capped.line();
  const std::string over = "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string((1 << 20) + 1) + "\r\n\r\n";
  const testclient::Exchange refused = testclient::exchange(capped.port(), over, 5s);
  EXPECT_EQ(refused.received.rfind("HTTP/1.1 413 ", 0), 0u) << refused.received.substr(0, 200);
  // A client that sends its body all the same (more than the sockets hold)
  // still gets the answer: what comes after it is read and dropped, so the
  // close does not reset the connection under it.
  const std::string sent_anyway =
      "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(16 << 20) + "\r\n\r\n" + std::string(16 << 20, 'A');
  const testclient::Exchange drained = testclient::exchange(capped.port(), sent_anyway, 10s);
  EXPECT_EQ(drained.received.rfind("HTTP/1.1 413 ", 0), 0u) << drained.received.substr(0, 200);
  // A body of the cap itself is taken.
  std::string image;
  while (image.size() < (std::size_t{1} << 20) - 40) image += "QUJD";
  const std::string body = R"({"image":")" + image + R"(","image_type":"BASE64"})";
  ASSERT_LE(body.size(), std::size_t{1} << 20);
  const std::string at_cap = "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const testclient::Exchange taken_whole = testclient::exchange(capped.port(), at_cap, 10s);
  EXPECT_EQ(taken_whole.received.rfind("HTTP/1.1 200 ", 0), 0u) << taken_whole.received.substr(0, 200);

  const standin::LoopbackSocket taken = standin::bind_loopback(1);
  runner::Options options;
  options.command = {FACEATTR_STANDIN, "--port", std::to_string(taken.port)};
  options.timeout = std::chrono::seconds(10);
  const runner::Result result = runner::run(options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("faceattr-standin: ", 0), 0u) << result.err;
}

// A detection reply waits as long as it is told, in milliseconds.
TEST(StandinProgram, DelaysADetectionReplyAsTold) {
  using namespace std::chrono_literals;
  StandinProcess delayed({"--detect-delay-ms", "300"});
  ASSERT_NE(delayed.port(), 0) << delayed.line();
  const std::string body = R"({"image":"QUJD","image_type":"BASE64"})";
  const std::string request = "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  const testclient::Exchange answer = testclient::exchange(delayed.port(), request, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.received.rfind("HTTP/1.1 200 ", 0), 0u) << answer.received.substr(0, 200);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);
}

// Requests that follow each other on one connection are each kept whole,
// a body's end where the next head begins; a Content-Length given twice
// alike is one length.
TEST(StandinService, KeepsEachRequestOfAConnectionWhole) {
  using namespace std::chrono_literals;
  standin::Service service(standin::Options{.record = true});
  service.start();
  const auto post = [](const std::string& body, const std::string& extra) {
    return "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string first = R"({"image":"QUJD","image_type":"BASE64"})";
  const std::string second = R"({"image":"QUJDRA==","image_type":"BASE64"})";
  const std::string twice = "Content-Length: " + std::to_string(second.size()) + "\r\n";
  const testclient::Exchange answers =
      testclient::exchange(service.port(), post(first, "") + post(second, twice + "Connection: close\r\n"), 10s);
  EXPECT_EQ(answers.received.rfind("HTTP/1.1 200 ", 0), 0u) << answers.received.substr(0, 200);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u) << answers.received;
  for (const standin::Request& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken));
  }
  EXPECT_EQ(requests[0].body, first);
  EXPECT_EQ(requests[1].body, second);
  EXPECT_NE(answers.received.find("HTTP/1.1 200 ", 1), std::string::npos) << answers.received;
}

// It listens on the loopback address alone.
TEST(StandinProgram, ListensOnLoopbackAlone) {
  const standin::LoopbackSocket bound = standin::bind_loopback(1);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(address.sin_port), bound.port);
}

// Requests no careful server would take are refused at once, in bounded
// memory, and the stand-in goes on serving.
TEST(StandinProgram, RefusesWhatNoRequestShouldBeAndKeepsServing) {
  using namespace std::chrono_literals;
  StandinProcess standin({"--idle-seconds", "1"});
  ASSERT_NE(standin.port(), 0) << standin.line();
  const std::string detect = "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string token =
      "GET /oauth/2.0/token?grant_type=client_credentials&client_id=i&client_secret=s HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto with_body = [&](const std::string& body) {
    return detect + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the start of it
  };
  const std::vector<Case> cases = {
      {"a length past any number", detect + "Content-Length: 99999999999999999999\r\n\r\n", "HTTP/1.1 400 "},
      {"a negative length", detect + "Content-Length: -5\r\n\r\n", "HTTP/1.1 400 "},
      {"an empty length", detect + "Content-Length: \r\n\r\n", "HTTP/1.1 400 "},
      {"a length of 18 digits", detect + "Content-Length: 100000000000000000\r\n\r\n", "HTTP/1.1 413 "},
      {"two lengths", detect + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nQUJDD", "HTTP/1.1 400 "},
      {"a body of 1 TB that never comes", detect + "Content-Length: 1000000000000\r\n\r\n", "HTTP/1.1 413 "},
      {"a chunked body", detect + "Transfer-Encoding: chunked\r\n\r\n4\r\nQUJD\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"a 2 MB head", detect + "X-Pad: " + std::string(2 << 20, 'p') + "\r\n\r\n", "HTTP/1.1 431 "},
      // Its end comes in the read that takes it past 64 KiB.
      {"a head of 70 KiB", detect + "X-Pad: " + std::string(70 << 10, 'p') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a path it does not serve", "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 "},
      // Not refused: a client that waits for leave to send its body gets it.
      {"a body that waits for 100 Continue", detect + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nQUJD",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"the same, the expectation in capitals", detect + "Expect: 100-Continue\r\nContent-Length: 4\r\n\r\nQUJD",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"a head that never ends", detect + "X-Pad: " + std::string(2 << 20, 'p'), "HTTP/1.1 431 "},
      {"an image that is not Base64", with_body(R"({"image":"not!base64@@","image_type":"BASE64","face_field":"age"})"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 120\r\n\r\n"
       R"({"error_code":222203,"error_msg":"image check fail",)"},
  };
  for (const Case& c : cases) {
    const testclient::Exchange refused = testclient::exchange(standin.port(), c.request, 5s);
    EXPECT_EQ(refused.received.rfind(c.answer, 0), 0u) << c.name << ": " << refused.received.substr(0, 200);
    // A refusal is answered and closed at once, with no waiting for the
    // client to go. (The request it takes stays open until the idle time.)
    if (c.answer.find(" 100 ") == std::string::npos) EXPECT_LT(refused.took, 1500ms) << c.name;
    EXPECT_EQ(refused.received.find("\"face_list\""), std::string::npos) << c.name;
    // And it still serves (and closes, as the token request asks).
    const testclient::Exchange served = testclient::exchange(standin.port(), token, 60s);
    EXPECT_EQ(served.received.rfind("HTTP/1.1 200 OK", 0), 0u) << "after " << c.name;
  }
  // A connection that says nothing is closed after the idle time.
  const testclient::Exchange silent = testclient::exchange(standin.port(), "", 10s);
  EXPECT_TRUE(silent.closed);
  EXPECT_GE(silent.took, 900ms);
  EXPECT_LT(silent.took, 3s);
  EXPECT_TRUE(standin.running());
  EXPECT_LT(standin.peak_kib(), 64 << 10);
}

// The keys it was given are matched with the query's values %XX-decoded,
// wherever an escape stands; what only looks like one stands for itself.
TEST(StandinChecks, MatchTheKeysPercentDecoded) {
  struct Case {
    std::string client_id;  // as the query has it
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a%2Fb%20c", true},  {"a%2fb%20c", true},  {"%61%2Fb%20c", true}, {"a%2Fb%20%63", true},  {"a/b c", true},
      {"a%2Gb%20c", false}, {"a%G2b%20c", false}, {"a%2Fb%20c%", false}, {"a%2Fb%20c%6", false},
  };
  for (const Case& c : cases) {
    const standin::Request request{
        .method = "GET",
        .target = "/oauth/2.0/token?grant_type=client_credentials&client_id=" + c.client_id + "&client_secret=s"};
    const auto refused = standin::check_request(request, "a/b c", "s");
    EXPECT_EQ(!refused.has_value(), c.taken) << c.client_id;
    if (refused) EXPECT_EQ(refused->status, 401) << c.client_id;
  }
  // Not an escape, after two hex digits: the key as it stands.
  const standin::Request raw{
      .method = "GET", .target = "/oauth/2.0/token?grant_type=client_credentials&client_id=ab%2G&client_secret=s"};
  EXPECT_FALSE(standin::check_request(raw, "ab%2G", "s").has_value());
}

// What a checking stand-in makes of requests, as the service would.
TEST(StandinChecks, RefuseWhatTheServiceWouldRefuse) {
  const std::string detect = "/rest/2.0/face/v3/detect?access_token=";
  std::string long_image;
  while (long_image.size() <= standin::BodySketch::kMaxSketch) long_image += "QUJD";
  const std::string good_body = R"({"image":"QUJD","image_type":"BASE64","face_field":"age"})";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;                                                   // 0: accepted
    std::string reply;                                            // the start of the refusal
    std::string content_type = "application/json;charset=UTF-8";  // empty: none
  };
  const std::vector<Case> cases = {
      {"token", "GET", "/oauth/2.0/token?grant_type=client_credentials&client_id=a&client_secret=b", "", 0, ""},
      {"no grant", "GET", "/oauth/2.0/token?client_id=a&client_secret=b", "", 400,
       R"({"error":"unsupported_grant_type")"},
      {"no secret", "GET", "/oauth/2.0/token?grant_type=client_credentials&client_id=a", "", 401,
       R"({"error":"invalid_client")"},
      {"no client id", "GET", "/oauth/2.0/token?grant_type=client_credentials&client_secret=b", "", 401,
       R"({"error":"invalid_client")"},
      {"detection", "POST", detect + standin::Server::kToken, good_body, 0, ""},
      {"no token", "POST", detect, good_body, 200, R"({"error_code":100,)"},
      {"wrong token", "POST", detect + "24.other", good_body, 200, R"({"error_code":110,)"},
      {"not POST", "GET", detect + standin::Server::kToken, good_body, 200, R"({"error_code":100,)"},
      {"not JSON", "POST", detect + standin::Server::kToken, "image=QUJD", 200, R"({"error_code":222001,)"},
      {"no content type", "POST", detect + standin::Server::kToken, good_body, 200, R"({"error_code":100,)", ""},
      {"a form's content type", "POST", detect + standin::Server::kToken, good_body, 200, R"({"error_code":100,)",
       "application/x-www-form-urlencoded"},
      {"no image", "POST", detect + standin::Server::kToken, R"({"image_type":"BASE64"})", 200,
       R"({"error_code":222001,)"},
      {"an image that is a number", "POST", detect + standin::Server::kToken, R"({"image":5,"image_type":"BASE64"})",
       200, R"({"error_code":222001,)"},
      {"an image type that is a number", "POST", detect + standin::Server::kToken, R"({"image":"QUJD","image_type":5})",
       200, R"({"error_code":222002,)"},
      {"empty image", "POST", detect + standin::Server::kToken, R"({"image":"","image_type":"BASE64"})", 200,
       R"({"error_code":222001,)"},
      {"not of type BASE64", "POST", detect + standin::Server::kToken, R"({"image":"QUJD","image_type":"URL"})", 200,
       R"({"error_code":222002,)"},
      {"not Base64", "POST", detect + standin::Server::kToken, R"({"image":"not!base64@@","image_type":"BASE64"})", 200,
       R"({"error_code":222203,)"},
      {"Base64 cut short", "POST", detect + standin::Server::kToken, R"({"image":"QUJDRA","image_type":"BASE64"})", 200,
       R"({"error_code":222203,)"},
      {"Base64 over lines, padded", "POST", detect + standin::Server::kToken,
       R"({"image":"QUJD\nRA==\n","image_type":"BASE64"})", 0, ""},
      {"Base64 with escapes", "POST", detect + standin::Server::kToken,
       R"({"image":"QU\u004aD\/+==","image_type":"BASE64"})", 0, ""},
      {"Base64 with two \\u escapes", "POST", detect + standin::Server::kToken,
       R"({"image":"QU\u004a\u0044QUJD","image_type":"BASE64"})", 0, ""},
      {"\\u escapes with hex letters, upper and lower case", "POST", detect + standin::Server::kToken,
       R"({"image":"QU\u004AD\u007aQUJ","image_type":"BASE64"})", 0, ""},
      {"padding inside", "POST", detect + standin::Server::kToken, R"({"image":"QU==QUJD","image_type":"BASE64"})", 200,
       R"({"error_code":222203,)"},
      {"three pads", "POST", detect + standin::Server::kToken, R"({"image":"Q===","image_type":"BASE64"})", 200,
       R"({"error_code":222203,)"},
      {"an escape no Base64 holds", "POST", detect + standin::Server::kToken,
       R"({"image":"QUJD\u00e9QUJD","image_type":"BASE64"})", 200, R"({"error_code":222203,)"},
      {"a tab", "POST", detect + standin::Server::kToken, R"({"image":"QUJD\tQUJD","image_type":"BASE64"})", 200,
       R"({"error_code":222203,)"},
      // What a streamed body's long image is written as, sent as the image.
      {"the sketch's own mark", "POST", detect + standin::Server::kToken,
       R"({"image":"\u00010","image_type":"BASE64"})", 200, R"({"error_code":222203,)"},
      // The mark again, beside a long Base64 value that the sketch replaced
      // with that very mark: the image member's own value is judged.
      {"the mark beside a long Base64 value", "POST", detect + standin::Server::kToken,
       R"({"image":"\u00010","image_type":"BASE64","x":"QUJDQUJDQUJD"})", 200, R"({"error_code":222203,)"},
      {"the mark raw beside a long Base64 value", "POST", detect + standin::Server::kToken,
       "{\"image\":\"\x01"
       "0\",\"image_type\":\"BASE64\",\"x\":\"QUJDQUJDQUJD\"}",
       200, R"({"error_code":222203,)"},
      // An escaped quote ends no string.
      {"an escaped quote in a value", "POST", detect + standin::Server::kToken,
       R"({"x":"a\"b","image":"QUJDQUJDQUJD","image_type":"BASE64"})", 0, ""},
      // A long value before the image, which is no Base64: the image's own
      // check decides.
      {"a long value that is no Base64 before the image", "POST", detect + standin::Server::kToken,
       R"({"x":"not Base64 at all!","image":"QUJDQUJDQUJD","image_type":"BASE64"})", 0, ""},
      // Every valid form is taken, long or short.
      {"Base64 with CRLF line ends", "POST", detect + standin::Server::kToken,
       R"({"image":"QUJD\r\nQUJD\r\n","image_type":"BASE64"})", 0, ""},
      {"a + written \\u002b", "POST", detect + standin::Server::kToken,
       R"({"image":"QUJ\u002bQUJD","image_type":"BASE64"})", 0, ""},
      {"a line end after a colon", "POST", detect + standin::Server::kToken,
       "{\"image\":\n\"QUJDQUJDQUJD\",\"image_type\":\n\"BASE64\"}", 0, ""},
      // Blanks between a name and its value, before an image longer than
      // what a sketch keeps of a name.
      {"a space after a colon", "POST", detect + standin::Server::kToken,
       "{\"image\": \"" + long_image + "\",\"image_type\": \"BASE64\"}", 0, ""},
      {"a tab after a colon", "POST", detect + standin::Server::kToken,
       "{\"image\":\t\"" + long_image + "\",\"image_type\":\t\"BASE64\"}", 0, ""},
      {"a CR LF after a colon", "POST", detect + standin::Server::kToken,
       "{\"image\":\r\n\"" + long_image + "\",\"image_type\":\r\n\"BASE64\"}", 0, ""},
  };
  // Each body whole, and as the stand-in reads one that streams in: in
  // pieces of 3 bytes, every value longer than 6 bytes (most images here)
  // checked as it passes and not kept.
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      standin::Request request{.method = c.method, .target = c.target, .body = c.body};
      if (!c.content_type.empty()) request.headers = {{"Content-Type", c.content_type}};
      if (streamed) {
        standin::BodySketch sketch(6);
        for (std::size_t at = 0; at < c.body.size(); at += 3) sketch.feed(std::string_view(c.body).substr(at, 3));
        request = sketch.sketched(std::move(request));
      }
      const std::string name = std::string(c.name) + (streamed ? ", streamed" : "");
      const auto refused = standin::check_request(request);
      EXPECT_EQ(refused.has_value(), c.status != 0) << name;
      if (!refused) continue;
      EXPECT_EQ(refused->status, c.status) << name;
      EXPECT_EQ(refused->body.rfind(c.reply, 0), 0u) << name << ": " << refused->body;
    }
  }
}

// Large bodies at once are checked as they stream in: the stand-in's memory
// stays near that of none of them. The clients wait as long as the bodies
// take (each reply ends with its connection): the test is about memory, not
// about how fast a busy machine moves 96 MiB.
TEST(StandinProgram, LargeBodiesAreCheckedInBoundedMemory) {
  using namespace std::chrono_literals;
  StandinProcess standin;
  ASSERT_NE(standin.port(), 0) << standin.line();
  std::string image;
  for (std::size_t i = 0; i < (std::size_t{24} << 20) / 77; ++i) image += std::string(76, 'Q') + "\\n";
  const std::string body = R"({"image":")" + image + R"(","image_type":"BASE64","face_field":"age"})";
  const std::string request = "POST /rest/2.0/face/v3/detect?access_token=" + std::string(standin::Service::kToken) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::vector<std::thread> clients;
  std::vector<testclient::Exchange> answers(4);
  for (auto& answer : answers) {
    clients.emplace_back([&] { answer = testclient::exchange(standin.port(), request, 120s); });
  }
  for (std::thread& client : clients) client.join();
  for (const auto& answer : answers) {
    EXPECT_NE(answer.received.find(R"("error_msg":"SUCCESS")"), std::string::npos) << answer.received.substr(0, 200);
  }
  std::printf("peak memory %ld KiB for 4 bodies of %zu MiB at once\n", standin.peak_kib(), body.size() >> 20);
  EXPECT_LT(standin.peak_kib(), 64 << 10);
}

// A batch at its most jobs gets a connection for each at once: none waits
// for another's kept-alive connection to idle out (30 s, past the run's
// timeout of 5 s).
TEST_F(StandIn, ABatchAtItsMostJobsIsServedAtOnce) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "threads do not start under every emulator";
  StandinProcess standin;
  ASSERT_NE(standin.port(), 0) << standin.line();
  auto env = service_env();
  env["FACEATTR_BASE_URL"] = "https://127.0.0.1:" + std::to_string(standin.port());
  env["FACEATTR_CA_FILE"] = standin.ca_file().string();
  env["FACEATTR_JOBS"] = "32";
  env["FACEATTR_TIMEOUT"] = "5";
  std::vector<std::string> args = {"--batch"};
  for (int i = 0; i < 64; ++i) {
    args.push_back("c" + std::to_string(i) + ".jpg");
    write_file(dir_ / args.back(), image_bytes());
  }
  const runner::Result result = run(args, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "faceattr: 64 images: 64 succeeded, 0 failed\n");
}

// The stand-in's watchdog bounds each request, not the connection: a head
// from its first byte, a body by its length. A head dribbled past its time
// is cut off; a kept-alive connection waits for its next request as long as
// it is idle; two requests in one write are both answered; a large body may
// take longer than a head; a request that asks to close is answered and the
// connection closed at once.
TEST(StandinWatchdog, TimesEachHeadAndBodyNotTheConnection) {
  using namespace std::chrono_literals;
  standin::Service service(standin::Options{.head_time = 1s});
  service.start();
  const std::string token =
      "GET /oauth/2.0/token?grant_type=client_credentials&client_id=i&client_secret=s HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n";
  const auto detect = [](std::size_t size) {
    return "POST /rest/2.0/face/v3/detect?access_token=t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n" + std::string(size, 'Q');
  };
  std::vector<testclient::Piece> dribbled;
  for (const char c : token) dribbled.push_back({std::string(1, c), 25ms});
  // 2 MiB in 16 pieces over 1.6 s: past a head's second, within the three
  // seconds a body of 2 MiB has.
  std::vector<testclient::Piece> slow_body = {{detect(2 << 20).substr(0, 100)}};
  const std::string big = detect(2 << 20).substr(100);
  for (std::size_t at = 0; at < big.size(); at += big.size() / 16 + 1) {
    slow_body.push_back({big.substr(at, big.size() / 16 + 1), 100ms});
  }
  // A body of 2 MiB that stops coming, with a byte now and then: it has
  // three seconds, not one.
  std::vector<testclient::Piece> stalled_body = {{detect(2 << 20).substr(0, 1 << 20)}};
  for (int i = 0; i < 12; ++i) stalled_body.push_back({"Q", 500ms});
  std::vector<testclient::Piece> second_dribbled = {{token}};
  for (const char c : token) second_dribbled.push_back({std::string(1, c), 25ms});
  struct Case {
    const char* name;
    std::vector<testclient::Piece> pieces;
    std::chrono::milliseconds wait;
    int answers;
    bool cut;                               // ended by the stand-in before the wait was up
    std::chrono::milliseconds at_least{0};  // and not before this
    // The close came as TLS asks, with a close_notify first, so that a
    // client can tell it from a cut.
    bool notified = false;
  };
  const std::vector<Case> cases = {
      {"a head a byte at a time, past its time", dribbled, 6s, 0, true},
      {"a second head a byte at a time, past its time", second_dribbled, 6s, 1, true},
      {"a large body that stops coming", stalled_body, 8s, 0, true, 2500ms},
      {"a second request after a pause longer than a head's time", {{detect(10)}, {token, 1500ms}}, 3s, 2, false},
      {"two requests in one write", {{detect(10) + token}}, 1s, 2, false},
      {"a large body slower than a head may be", slow_body, 4s, 1, false},
      {"a request with other connection options, kept alive",
       {{token.substr(0, token.size() - 2) + "Connection: keep-alive, te\r\n\r\n" + token}},
       1s,
       2,
       false},
      {"a request that asks to close, among other options",
       {{detect(10)}, {token.substr(0, token.size() - 2) + "Connection: keep-alive,\tCLOSE \t, te\r\n\r\n"}},
       6s,
       2,
       true,
       0ms,
       true},
  };
  for (const Case& c : cases) {
    const testclient::Exchange exchange = testclient::exchange(service.port(), c.pieces, c.wait);
    int answers = 0;
    for (std::size_t at = 0; (at = exchange.received.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << c.name << ": " << exchange.received.substr(0, 300);
    EXPECT_EQ(exchange.closed, c.cut) << c.name;
    // Cut off at the head's (or the body's) time, and the watchdog's tenth
    // of a second.
    if (c.cut) EXPECT_LT(exchange.took, c.at_least + 2500ms) << c.name;
    EXPECT_GE(exchange.took, c.at_least) << c.name;
    EXPECT_EQ(exchange.close_notify, c.notified) << c.name;
  }

  // After a 417, the next request has its own time, however late it comes.
  class Refusing : public standin::Service {
   public:
    using Service::Service;
    ~Refusing() override { stop(); }
    std::optional<std::chrono::milliseconds> refuses_expectations() const override { return 0ms; }
  };
  Refusing refusing(standin::Options{.head_time = 1s});
  refusing.start();
  std::string expecting = detect(1 << 20);
  expecting.insert(expecting.find("\r\n\r\n"), "\r\nExpect: 100-continue");
  expecting.resize(expecting.find("\r\n\r\n") + 4);
  const testclient::Exchange after_417 = testclient::exchange(refusing.port(), {{expecting}, {token, 2500ms}}, 4s);
  EXPECT_NE(after_417.received.find("HTTP/1.1 417 "), std::string::npos) << after_417.received.substr(0, 300);
  EXPECT_NE(after_417.received.find("HTTP/1.1 200 OK"), std::string::npos) << after_417.received.substr(0, 300);
}

// Against the checking stand-in, a run succeeds, and a wrong setting shows a
// real error path.
// Thirty-two connections that dribble a byte at a time hold every place the
// stand-in has, but only for the time a head may take: then a client gets
// through.
TEST_F(StandIn, SlowSendersAreEndedOnTimeAndOthersGetThrough) {
  using namespace std::chrono_literals;
  // faceattr's own connection has the same second for its handshake and
  // head, which an emulated program on a loaded machine can outlast: the
  // stand-in's slots are what is tested, and they are the same natively.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "the head time would time the emulator";
  standin::Service service(standin::Options{.check_requests = true, .head_time = 1s});
  service.start();
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 32; ++i) {
    senders.emplace_back([&] {
      faceattr::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
      // A TLS record that announces 16 KiB, then a byte at a time.
      (void)!::send(fd.get(), "\x16\x03\x01\x40\x00", 5, MSG_NOSIGNAL);
      while (!done && ::send(fd.get(), "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(200ms);
    });
  }
  // All 32 are taken at once, before the first of them is ended at the
  // head's time. With every slot taken, faceattr's connection waits in the
  // listen queue until the slow senders' time is up: a delay, not a reset.
  const auto taking = std::chrono::steady_clock::now();
  while (service.connections() < 32) std::this_thread::sleep_for(10ms);
  EXPECT_LT(std::chrono::steady_clock::now() - taking, 800ms);
  auto env = service_env();
  env["FACEATTR_BASE_URL"] = service.base_url();
  env["FACEATTR_CA_FILE"] = service.ca_file();
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run({"cat.jpg"}, env);
  // It waited for a slot: at most 32 connections are served at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  done = true;
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, example_printed());
  // faceattr's two requests shared one connection: a request's time ends
  // with its body, not the connection.
  EXPECT_EQ(service.connections(), 33);
}

// A stand-in whose every place is taken, with a connection waiting in the
// listen queue, still stops at once: the acceptor's wait for a place ends.
TEST(StandinService, StopsAtOnceWithEveryPlaceTaken) {
  using namespace std::chrono_literals;
  auto service = std::make_unique<standin::Service>(standin::Options{});
  service->start();
  std::vector<faceattr::UniqueFd> held;
  for (int i = 0; i < 33; ++i) held.push_back(loopback::connect_to(service->port()));
  while (service->connections() < 32) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(StandIn, TheCheckingStandInAcceptsFaceattrAndRefusesWhatIsWrong) {
  standin::Server checking(standin::Options{.check_requests = true});
  const runner::Result good = run({"cat.jpg"}, service_env(checking));
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(good.out, example_printed());

  // The token request goes astray, so the detection carries no token.
  checking.reply(kTokenPath, Reply{.status = 503, .body = "busy"});
  const runner::Result astray = run({"cat.jpg"}, service_env(checking));
  EXPECT_EQ(astray.exit_status, 8);  // busy: worth a retry later
  EXPECT_EQ(astray.err,
            "faceattr: no access token: the token reply (HTTP 503) is not JSON: busy\n"
            "faceattr: the service refused the request (HTTP 200): error 100: Invalid parameter: no access token\n");
}

// Told which keys are the application's, the stand-in refuses others as the
// service does, so that a wrong key can be rehearsed.
TEST_F(StandIn, TheStandInToldTheKeysRefusesOthers) {
  standin::Server keyed(standin::Options{.check_requests = true, .client_id = kClientId, .client_secret = "odd+/=key"});
  auto env = service_env(keyed);
  env["FACEATTR_CLIENT_SECRET"] = "odd+/=key";
  const runner::Result right = run({"cat.jpg"}, env);
  EXPECT_EQ(right.exit_status, 0) << right.err;
  struct Case {
    const char* key;
    const char* value;
    std::string reason;
  };
  for (const Case& c : {Case{"FACEATTR_CLIENT_SECRET", kSecret, "Client authentication failed"},
                        Case{"FACEATTR_CLIENT_ID", "someoneElse0123456789abc", "unknown client id"}}) {
    auto wrong = env;
    wrong[c.key] = c.value;
    const runner::Result result = run({"cat.jpg"}, wrong);
    EXPECT_EQ(result.exit_status, 7) << c.key;
    EXPECT_EQ(result.err, "faceattr: no access token (HTTP 401): invalid_client: " + c.reason +
                              "\nfaceattr: the service refused the request (HTTP 200): error 100: Invalid parameter: "
                              "no access token\n")
        << c.key;
  }
}

}  // namespace
}  // namespace e2e
