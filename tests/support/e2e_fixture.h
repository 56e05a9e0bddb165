// What the end-to-end tests share: the fixture that runs faceattr against a
// fresh stand-in, and the bytes of the main path.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"
#include "support/scripted_server.h"

namespace e2e {

namespace fs = std::filesystem;
using standin::Reply;

constexpr char kClientId[] = "Id0123456789abcdefghijkl";
constexpr char kSecret[] = "SecKEYzyxwvutsrqponmlkjihgfedcba";
constexpr char kTokenPath[] = "/oauth/2.0/token";
constexpr char kDetectPath[] = "/rest/2.0/face/v3/detect";
constexpr char kTokenTarget[] =
    "/oauth/2.0/token?grant_type=client_credentials&client_id=Id0123456789abcdefghijkl"
    "&client_secret=SecKEYzyxwvutsrqponmlkjihgfedcba";
constexpr char kDetectTarget[] = "/rest/2.0/face/v3/detect?access_token=24.test-token";

// The image is the bytes 0 to 99; the tool wraps its Base64 text at 76.
constexpr char kImageBase64[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
    "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==\n";
constexpr char kExpectedBody[] =
    "{\n"
    "\t\"image\":\t\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\\n"
    "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==\\n\",\n"
    "\t\"image_type\":\t\"BASE64\",\n"
    "\t\"face_field\":\t\"facetype,gender,age,beauty,emotion\"\n"
    "}";
// The detection request's body for a side file holding `side_text`, as it
// goes on the wire: the text with each line feed written as backslash and
// n, in the same frame as kExpectedBody's. L + k + 94 bytes for L
// characters with k line feeds.
inline std::string expected_body(std::string_view side_text) {
  std::string body = "{\n\t\"image\":\t\"";
  body.reserve(side_text.size() * 41 / 40 + 94);
  for (const char c : side_text) c == '\n' ? body.append("\\n") : body.append(1, c);
  return body + "\",\n\t\"image_type\":\t\"BASE64\",\n\t\"face_field\":\t\"facetype,gender,age,beauty,emotion\"\n}";
}

// The stand-in's default detection reply, as the program prints it.
constexpr char kExpectedOut[] =
    "data:{\n"
    "\t\"error_code\":\t0,\n"
    "\t\"error_msg\":\t\"SUCCESS\",\n"
    "\t\"result\":\t{\n"
    "\t\t\"face_num\":\t1,\n"
    "\t\t\"face_list\":\t[{\n"
    "\t\t\t\t\"age\":\t25,\n"
    "\t\t\t\t\"gender\":\t{\n"
    "\t\t\t\t\t\"type\":\t\"female\"\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"beauty\":\t71.5\n"
    "\t\t\t}]\n"
    "\t}\n"
    "}\n";

// The User-Agent line both requests carry.
inline std::string user_agent_line() {
  return "User-Agent: faceattr/" FACEATTR_VERSION " libcurl/" +
         std::string(curl_version_info(CURLVERSION_NOW)->version);
}

// Patterns for what reaches standard error: `literally` matches the text
// itself, and `curl_failure` the lines a failed transfer gives: "curl_easy_perform()
// failed: " with libcurl's description of one of `codes`, then
// "faceattr: ", the request's name and libcurl's detail, which must match
// `detail`. Which code a
// fault gives and how libcurl words its detail change between libcurl's
// releases (7.88 and 8.14 differ), so the description is libcurl's own for
// these codes and the detail is pinned only to what the test itself knows.
inline std::string literally(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, "\\$&");
}
inline std::string curl_failure(std::string_view request, const std::vector<CURLcode>& codes,
                                const std::string& detail = ".+") {
  std::string pattern = "curl_easy_perform\\(\\) failed: (";
  for (const CURLcode code : codes) {
    if (pattern.back() != '(') pattern += '|';
    pattern += literally(curl_easy_strerror(code));
  }
  return pattern + ")\nfaceattr: " + std::string(request) + ": " + detail + "\n";
}
// Both requests failed alike, as when the service cannot be reached; the
// first failure followed by `hint` (a pattern of whole lines), the line that
// names the setting to check, which is shown once.
inline std::string curl_failures(const std::vector<CURLcode>& codes, const std::string& detail = ".+",
                                 const std::string& hint = "") {
  return curl_failure("token request", codes, detail) + hint + curl_failure("detection request", codes, detail);
}
// The hint lines faceattr gives, as patterns.
inline std::string ca_hint() {
  return literally(
      "faceattr: the server's certificate is signed by no authority trusted here; for a server with one of its own, "
      "name it in FACEATTR_CA_FILE or ca_file\n");
}
inline std::string maybe_proxy_hint() {
  return "(faceattr: check the proxy settings \\(https_proxy, all_proxy, no_proxy\\).*\n)?";
}

// Whether the program and the tests are built with AddressSanitizer or
// ThreadSanitizer, which keep what is freed and slow every step.
inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// The tool's text for `bytes`: Base64 in lines of 76.
inline std::string base64_lines(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - at);
    unsigned group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      group = group << 8 | (i < left ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) text += i <= left ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
  }
  std::string lines;
  for (std::size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\n";
  return lines;
}

// The bytes of standard Base64 `text`.
inline std::string from_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned group = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    group = group << 6 | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xff);
    }
  }
  return bytes;
}

// The README's shell block that begins with `first`; empty where there is
// none.
inline std::string readme_block(const std::string& first) {
  const std::string readme = testfiles::read_file(fs::path(FACEATTR_SOURCE_DIR) / "README.md");
  const auto block = readme.find("```sh\n" + first);
  if (block == std::string::npos) return "";
  const auto start = block + 6;
  return readme.substr(start, readme.find("```", start) - start);
}

using testfiles::read_file;
using testfiles::shows_part_of;
using testfiles::write_file;

inline std::string image_bytes() {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  return bytes;
}

class FaceAttr : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "cat.jpg", image_bytes()); }

  std::map<std::string, std::string> service_env() const { return service_env(server_); }
  static std::map<std::string, std::string> service_env(const standin::Server& server) {
    return {{"FACEATTR_BASE_URL", server.base_url()},
            {"FACEATTR_CLIENT_ID", kClientId},
            {"FACEATTR_CLIENT_SECRET", kSecret},
            {"FACEATTR_CA_FILE", server.ca_file()}};
  }

  // A run in the test's folder against the stand-in.
  runner::Options options_for(std::vector<std::string> args) const {
    runner::Options options;
    options.args = std::move(args);
    options.env = service_env();
    options.cwd = dir_.string();
    return options;
  }
  runner::Options options_for(std::vector<std::string> args, std::map<std::string, std::string> env) const {
    runner::Options options = options_for(std::move(args));
    options.env = std::move(env);
    return options;
  }

  // Runs faceattr; no output may ever show any 8 bytes of the secret.
  runner::Result run(const runner::Options& options) {
    runner::Result result = runner::run(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(shows_part_of(result.out, kSecret)) << result.out;
    EXPECT_FALSE(shows_part_of(result.err, kSecret)) << result.err;
    return result;
  }
  runner::Result run(std::vector<std::string> args, std::map<std::string, std::string> env,
                     bool measure_memory = false) {
    runner::Options options = options_for(std::move(args));
    options.env = std::move(env);
    options.measure_memory = measure_memory;
    return run(options);
  }
  runner::Result run(std::vector<std::string> args) { return run(std::move(args), service_env()); }
  runner::Result run_image(const std::string& image = "cat.jpg") { return run({image}); }
  // The same, with the program's peak memory measured.
  runner::Result run_measured(const std::string& image) { return run({image}, service_env(), true); }

  // Whether a run can have a mount namespace of its own (root, and a system
  // that makes one).
  static bool mount_namespaces() {
    return ::geteuid() == 0 && std::system("unshare --mount --propagation private true 2>/dev/null") == 0;
  }
  // A wrapper that runs the rest of the line in a mount namespace of its
  // own, after `script` (sh, with `arg0` as its $0) has set it up; the
  // script ends with exec "$@".
  static std::vector<std::string> in_mount_namespace(const std::string& script, const std::string& arg0) {
    return {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, arg0};
  }

  // The service's settings with a base64 tool of the test's own first in
  // PATH: `script`, which finds the real tool through REAL_PATH.
  std::map<std::string, std::string> env_with_tool(const std::string& script) const {
    const fs::path bin = testfiles::write_tool(dir_, script);
    const std::string path = std::getenv("PATH");
    auto env = service_env();
    env["PATH"] = bin.string() + ":" + path;
    env["REAL_PATH"] = path;
    return env;
  }

  // The detection request's connection is reset as its head comes (the
  // token's is closed after it, so the request goes on a fresh connection,
  // which libcurl does not try again); the tool writes its first lines (more
  // than the upload reads before it sends the head, as libcurl 8 does), the
  // rest only once the reset is out (so the next bytes sent meet it), and
  // fails a second after with status 3. Writes the image large.jpg and gives
  // the tool's settings; `gate`, which tells the tool of the reset, must
  // outlive the run.
  std::map<std::string, std::string> reset_before_a_failing_tool(std::jthread& gate) {
    Reply token = standin::Server::default_token_reply();
    token.headers = "Connection: close\r\n";
    server_.reply("/oauth/2.0/token", token);
    server_.refuse_bodies_over(1, false);
    auto env = env_with_tool(R"(#!/usr/bin/perl
$ENV{PATH} = $ENV{REAL_PATH};
open(my $in, "-|", "base64", @ARGV) or exit 9;
local $/ = \77;
syswrite STDOUT, scalar <$in>;
$/ = \(77 * 4000);
syswrite STDOUT, scalar <$in>;
my $until = time + 30;
select(undef, undef, undef, 0.01) until -e $ENV{RESET_SEEN} or time > $until;
{ local $/; syswrite STDOUT, scalar <$in>; }
sleep 1;
exit 3;
)");
    const fs::path reset_seen = dir_ / "reset-seen";
    env["RESET_SEEN"] = reset_seen.string();
    write_file(dir_ / "large.jpg", std::string(std::size_t{1} << 20, 'x'));
    gate = std::jthread([this, reset_seen](std::stop_token stop) {
      while (server_.resets() == 0 && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!stop.stop_requested()) write_file(reset_seen, "");
    });
    return env;
  }

  // The files in the test's folder whose names begin with `prefix`.
  std::vector<std::string> files_beginning(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::vector<std::string> requests_to(const std::string& path) const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) {
      if (request.target.rfind(path, 0) == 0) targets.push_back(request.target);
    }
    return targets;
  }

  testfiles::TempDir temp_{"faceattr-e2e"};
  const fs::path dir_ = temp_.path();
  standin::Server server_;
};

}  // namespace e2e
