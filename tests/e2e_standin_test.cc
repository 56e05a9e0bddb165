// Trying faceattr without an account: the stand-in as a program of its own,
// which checks requests as the service would, and scripts/try around it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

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
				"face_token":	"standin-face-0001",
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

TEST_F(FaceAttr, TheTryScriptRunsFaceattrAgainstTheStandInWithoutAnAccount) {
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

TEST(StandinProgram, PrintsItsSettingsAndRemovesWhatItMadeWhenStopped) {
  for (int signo : {SIGTERM, SIGINT}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, out[0]);
    char* argv[] = {const_cast<char*>(FACEATTR_STANDIN), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, FACEATTR_STANDIN, &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex("FACEATTR_BASE_URL=https://127\\.0\\.0\\.1:[0-9]+ "
                                                         "FACEATTR_CA_FILE=(.*/ca\\.pem)")))
        << line;
    const fs::path ca_file = match[1].str();
    EXPECT_NE(read_file(ca_file).find("BEGIN CERTIFICATE"), std::string::npos);
    ::kill(pid, signo);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signo;
    EXPECT_FALSE(fs::exists(ca_file.parent_path())) << signo;
  }
}

// What a checking stand-in makes of requests, as the service would.
TEST(StandinChecks, RefuseWhatTheServiceWouldRefuse) {
  const std::string detect = "/rest/2.0/face/v3/detect?access_token=";
  const std::string good_body = R"({"image":"QUJD","image_type":"BASE64","face_field":"age"})";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;          // 0: accepted
    std::string reply;   // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"token", "GET", "/oauth/2.0/token?grant_type=client_credentials&client_id=a&client_secret=b", "", 0, ""},
      {"no grant", "GET", "/oauth/2.0/token?client_id=a&client_secret=b", "", 400, R"({"error":"unsupported_grant_type")"},
      {"no secret", "GET", "/oauth/2.0/token?grant_type=client_credentials&client_id=a", "", 401,
       R"({"error":"invalid_client")"},
      {"detection", "POST", detect + standin::Server::kToken, good_body, 0, ""},
      {"no token", "POST", detect, good_body, 200, R"({"error_code":100,)"},
      {"wrong token", "POST", detect + "24.other", good_body, 200, R"({"error_code":110,)"},
      {"not JSON", "POST", detect + standin::Server::kToken, "image=QUJD", 200, R"({"error_code":222001,)"},
      {"empty image", "POST", detect + standin::Server::kToken, R"({"image":"","image_type":"BASE64"})", 200,
       R"({"error_code":222001,)"},
      {"not Base64", "POST", detect + standin::Server::kToken, R"({"image":"QUJD","image_type":"URL"})", 200,
       R"({"error_code":222002,)"},
  };
  for (const Case& c : cases) {
    standin::Request request{.method = c.method, .target = c.target, .body = c.body};
    request.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    const auto refused = standin::check_request(request);
    EXPECT_EQ(refused.has_value(), c.status != 0) << c.name;
    if (!refused) continue;
    EXPECT_EQ(refused->status, c.status) << c.name;
    EXPECT_EQ(refused->body.rfind(c.reply, 0), 0u) << c.name << ": " << refused->body;
  }
}

// Against the checking stand-in, a run succeeds, and a wrong setting shows a
// real error path.
TEST_F(FaceAttr, TheCheckingStandInAcceptsFaceattrAndRefusesWhatIsWrong) {
  standin::Server checking(standin::Options{.check_requests = true});
  const runner::Result good = run({"cat.jpg"}, service_env(checking));
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(good.out, example_printed());

  // The token request goes astray, so the detection carries no token.
  checking.reply(kTokenPath, Reply{.status = 503, .body = "busy"});
  const runner::Result astray = run({"cat.jpg"}, service_env(checking));
  EXPECT_EQ(astray.exit_status, 4);
  EXPECT_EQ(astray.err,
            "faceattr: no access token: the token reply (HTTP 503) is not JSON: busy\n"
            "faceattr: the service refused the image (HTTP 200): error 100: Invalid parameter: no access token\n");
}

}  // namespace
}  // namespace e2e
