// Many images in one run (`faceattr --batch`): one token, each image's
// request and side file as a single run makes them, a line of JSON an
// image, failures that leave the others alone, retries of a busy service,
// a signal mid-batch, and memory that does not grow with the list.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "common/unique_fd.h"
#include "standin/tls.h"
#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The stand-in's default detection reply as a batch's line carries it.
constexpr char kCompactReply[] =
    R"({"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,"face_list":[{"age":25,"gender":{"type":"female"},"beauty":71.5}]}})";

// A line of a batch's output, parsed.
struct Line {
  std::string image;
  int status = -1;
  std::string text;  // the line as printed, without its line end
};

class Batch : public FaceAttr {
 protected:
  // Under an emulator, a batch whose jobs cannot start is no test of the
  // batch: qemu-user 7.2 (Debian 12's) on some machines never returns from
  // an arm64 program's pthread_create. A batch of one missing image, which
  // ends at once where threads start, tells.
  void SetUp() override {
    FaceAttr::SetUp();
    if (std::getenv("FACEATTR_TEST_LAUNCHER") == nullptr) return;
    // (A server of its own, so that the test's counts nothing of it.)
    const standin::Server elsewhere;
    runner::Options probe = options_for({"--batch", "no-such-image.jpg"}, service_env(elsewhere));
    probe.timeout = std::chrono::seconds(3);
    if (runner::run(probe).timed_out) GTEST_SKIP() << "threads do not start under this emulator";
  }

  // An image of its own bytes, whose Base64 text shows in its request
  // alone: the bytes of the name, padded to 30.
  std::string add_image(const std::string& name) {
    std::string bytes = "image " + name;
    bytes.resize(30, '.');
    write_file(dir_ / name, bytes);
    return base64_lines(bytes);
  }

  // Images `prefix`1.jpg to `prefix``count`.jpg, each of its own bytes.
  std::vector<std::string> add_images(const std::string& prefix, std::size_t count) {
    std::vector<std::string> images;
    for (std::size_t i = 1; i <= count; ++i) {
      images.push_back(prefix + std::to_string(i) + ".jpg");
      add_image(images.back());
    }
    return images;
  }

  // Serves a list of names on `listener` as the batch's standard input
  // (`options`' wrapper, its output going to `out`): `head` at once, then,
  // once the batch's first line is out, `then` on the connection.
  static std::jthread serve_list(const standin::LoopbackSocket& listener, runner::Options& options, std::string head,
                                 const fs::path& out, std::function<void(int)> then) {
    options.wrapper = {"bash", "-c", "exec \"$@\" < /dev/tcp/127.0.0.1/" + std::to_string(listener.port), "bash"};
    options.stdout_path = out.string();
    write_file(out, "");
    return std::jthread([&listener, head = std::move(head), out, then = std::move(then)](std::stop_token stop) {
      const faceattr::UniqueFd connection(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      (void)!::send(connection.get(), head.data(), head.size(), MSG_NOSIGNAL);
      while (!stop.stop_requested() && read_file(out).find('\n') == std::string::npos) {
        std::this_thread::sleep_for(10ms);
      }
      then(connection.get());
    });
  }

  // Images busy1.jpg to busy`count`.jpg, for which the service is always
  // busy (503), asking `retry_after` seconds each time.
  std::vector<std::string> add_busy_images(std::size_t count, int retry_after, const std::string& prefix = "busy") {
    const Reply busy{.status = 503,
                     .body = R"({"error_code":18,"error_msg":"busy"})",
                     .headers = "Retry-After: " + std::to_string(retry_after) + "\r\n"};
    std::vector<std::string> images;
    for (std::size_t i = 1; i <= count; ++i) {
      images.push_back(prefix + std::to_string(i) + ".jpg");
      server_.reply_to_bodies(needle(add_image(images.back())), {busy});
    }
    return images;
  }

  // A batch of `images`, `jobs` at once, into a pipe (a FIFO) whose reader
  // has stopped reading: signalled once the pipe has held more than
  // `unread` bytes for 300 ms, when later lines wait for room. Gives what
  // the reader then gets; the signal must end the batch at once, not be
  // held back by a line that waits for room.
  std::string signalled_while_the_reader_stops(const std::vector<std::string>& images, const char* jobs, int unread) {
    const fs::path fifo = dir_ / "out.fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const faceattr::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(reader.valid());
    runner::Options options = batch_of(images);
    options.env["FACEATTR_JOBS"] = jobs;
    options.stdout_path = fifo.string();
    options.signal = SIGTERM;
    std::optional<std::chrono::steady_clock::time_point> held_since, signalled;
    options.watch = [&](pid_t) {
      int held = 0;
      const auto now = std::chrono::steady_clock::now();
      if (!held_since && ::ioctl(reader.get(), FIONREAD, &held) == 0 && held > unread) held_since = now;
      if (held_since && now - *held_since > 300ms) signalled = now;
      return signalled.has_value();
    };
    const runner::Result result = run(options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.err;
    EXPECT_TRUE(signalled.has_value());
    if (signalled) EXPECT_LT(ended - *signalled, 1500ms);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  // How many detection requests carried the image `name` of the folder.
  std::size_t sent(const std::string& name) const {
    return bodies_holding(needle(base64_lines(read_file(dir_ / name)))).size();
  }

  // A batch of `images` in the test's folder against the stand-in.
  runner::Options batch_of(const std::vector<std::string>& images) const {
    runner::Options options = options_for({"--batch"});
    options.args.insert(options.args.end(), images.begin(), images.end());
    return options;
  }

  // The needle that finds an image's request: its text's first line.
  static std::string needle(const std::string& text) { return text.substr(0, text.find('\n')); }

  runner::Result run_batch(const std::vector<std::string>& images, std::map<std::string, std::string> env = {}) {
    runner::Options options = batch_of(images);
    for (auto& [key, value] : env) options.env[key] = value;
    return run(options);
  }

  // Every line of `out` is whole and one JSON object with an image and a
  // status; by image, the bytes of its name where the line gives them.
  static std::map<std::string, Line> lines_of(const std::string& out) {
    std::map<std::string, Line> lines;
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      Line line{.text = out.substr(at, end - at)};
      at = end + 1;
      const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(line.text.c_str()), cJSON_Delete);
      const cJSON* image = cJSON_GetObjectItemCaseSensitive(doc.get(), "image");
      const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "status");
      EXPECT_TRUE(cJSON_IsString(image) && cJSON_IsNumber(status)) << line.text;
      if (!cJSON_IsString(image) || !cJSON_IsNumber(status)) continue;
      const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(doc.get(), "image_base64");
      line.image = cJSON_IsString(bytes) ? from_base64(bytes->valuestring) : image->valuestring;
      line.status = status->valueint;
      EXPECT_FALSE(lines.contains(line.image)) << "two lines for " << line.image;
      lines[line.image] = line;
    }
    return lines;
  }

  std::vector<std::string> bodies_holding(const std::string& text) const {
    std::vector<std::string> bodies;
    for (const auto& request : server_.requests()) {
      if (request.target.starts_with(kDetectPath) && request.body.find(text) != std::string::npos) {
        bodies.push_back(request.body);
      }
    }
    return bodies;
  }
};

TEST_F(Batch, EachImageGoesOnceWithOneTokenOverAtMostJobsConnections) {
  std::map<std::string, std::string> texts;
  std::vector<std::string> images;
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "photo" + std::to_string(i) + ".jpg";
    texts[name] = add_image(name);
    images.push_back(name);
  }
  // A name that steers a terminal, and one that is not UTF-8, go as JSON
  // escapes.
  texts["odd\x1b[2J\xff.jpg"] = add_image("odd\x1b[2J\xff.jpg");
  images.push_back("odd\x1b[2J\xff.jpg");
  const runner::Result result = run_batch(images, {{"FACEATTR_JOBS", "3"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "faceattr: 8 images: 8 succeeded, 0 failed\n");
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 8u) << result.out;
  for (const auto& [name, text] : texts) {
    // (With its bytes too, since it is not UTF-8.)
    const std::string shown =
        name.starts_with("odd") ? "odd\\u001b[2J\\ufffd.jpg\",\"image_base64\":\"" + needle(base64_lines(name)) : name;
    const auto line = lines.find(name);
    ASSERT_NE(line, lines.end()) << name;
    EXPECT_EQ(line->second.text, "{\"image\":\"" + shown + "\",\"status\":0,\"reply\":" + kCompactReply + "}");
    // Its request's body exactly, once; its side file as a single run
    // leaves it.
    EXPECT_EQ(bodies_holding(needle(text)), std::vector<std::string>{expected_body(text)}) << name;
    EXPECT_EQ(read_file(dir_ / (name + "_base64")), text) << name;
  }
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);
  EXPECT_EQ(requests_to(kDetectPath).size(), 8u);
  EXPECT_EQ(requests_to(kDetectTarget).size(), 8u);
  EXPECT_LE(server_.connections(), 3);
  EXPECT_EQ(files_beginning("photo1.jpg_base64."), std::vector<std::string>{});
}

// A missing image, one the service refuses, one it is busy for once (with a
// Retry-After) and one it is always busy for: each has its line, the others
// succeed, and the batch's status says that some failed. The busy image is
// tried four times in all, after pauses of 1, 2 and 4 s.
TEST_F(Batch, FailedImagesNeverStopTheOthers) {
  add_image("fine.jpg");
  const std::string refused = add_image("refused.jpg");
  const std::string busy_once = add_image("busy-once.jpg");
  const std::string busy = add_image("busy.jpg");
  server_.reply_to_bodies(needle(refused), {Reply{.body = R"({"error_code":222202,"error_msg":"pic not has face"})"}});
  const Reply busy_reply{.status = 503,
                         .body = R"({"error_code":18,"error_msg":"Open api qps request limit reached"})"};
  Reply busy_for_a_second = busy_reply;
  busy_for_a_second.headers = "Retry-After: 1\r\n";
  server_.reply_to_bodies(needle(busy_once), {busy_for_a_second, standin::Server::default_detect_reply()});
  server_.reply_to_bodies(needle(busy), {busy_reply});
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run_batch({"fine.jpg", "missing.jpg", "refused.jpg", "busy-once.jpg", "busy.jpg"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_EQ(result.err,
            "faceattr: 5 images: 2 succeeded, 3 failed (1 with status 3, 1 with status 5, 1 with status 8)\n");
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines.at("fine.jpg").status, 0);
  EXPECT_EQ(lines.at("busy-once.jpg").text,
            std::string("{\"image\":\"busy-once.jpg\",\"status\":0,\"reply\":") + kCompactReply + "}");
  EXPECT_EQ(lines.at("missing.jpg").text,
            R"({"image":"missing.jpg","status":3,"error":"cannot read image missing.jpg: No such file or directory"})");
  EXPECT_EQ(lines.at("refused.jpg").text,
            R"({"image":"refused.jpg","status":5,"reply":{"error_code":222202,"error_msg":"pic not has face"},)"
            R"("error":"the service refused the request (HTTP 200): error 222202: pic not has face"})");
  EXPECT_EQ(
      lines.at("busy.jpg").text,
      R"({"image":"busy.jpg","status":8,"reply":{"error_code":18,"error_msg":"Open api qps request limit reached"},)"
      R"("error":"the service answered HTTP 503: error 18: Open api qps request limit reached"})");
  EXPECT_EQ(bodies_holding(needle(refused)).size(), 1u);  // a refusal is not tried again
  EXPECT_EQ(bodies_holding(needle(busy_once)).size(), 2u);
  EXPECT_EQ(bodies_holding(needle(busy)).size(), 4u);
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 20s);
}

// A reply that quotes the secret key or the token shows neither, in its
// reply or in its error.
TEST_F(Batch, TheLinesHideTheSecrets) {
  const std::string quoted = add_image("quoted.jpg");
  const std::string refused = add_image("refused.jpg");
  server_.reply_to_bodies(needle(quoted), {Reply{.body = std::string(R"({"error_code":0,"error_msg":"SUCCESS","k":")") +
                                                         kSecret + R"(","t":"24.test-token"})"}});
  server_.reply_to_bodies(needle(refused),
                          {Reply{.body = R"({"error_code":6,"error_msg":"no right for 24.test-token"})"}});
  // A name that holds the secret key, of an image that is not there.
  const std::string named = std::string("my") + kSecret + ".jpg";
  const runner::Result result = run_batch({"quoted.jpg", "refused.jpg", named});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(
      lines.at("my********.jpg").text,
      R"({"image":"my********.jpg","status":3,"error":"cannot read image my********.jpg: No such file or directory"})");
  EXPECT_EQ(
      lines.at("quoted.jpg").text,
      R"({"image":"quoted.jpg","status":0,"reply":{"error_code":0,"error_msg":"SUCCESS","k":"********","t":"********"}})");
  EXPECT_EQ(lines.at("refused.jpg").text,
            R"({"image":"refused.jpg","status":5,"reply":{"error_code":6,"error_msg":"no right for ********"},)"
            R"("error":"the service refused the request (HTTP 200): error 6: no right for ********"})");
}

// A list of NUL-separated names on standard input, of any bytes but NUL: a
// line end, quotes, a leading '-', bytes that are not UTF-8 (whose line
// gives them back, as image_base64, exactly). Each image goes once; a last
// name without its NUL counts.
TEST_F(Batch, TakesNamesFromANulSeparatedList) {
  const std::vector<std::string> names = {"new\nline.jpg", "q'uo\"te.jpg", "-dash.jpg",
                                          "caf\xe9.jpg",   "caf\xe8.jpg",  "sp ace.jpg"};
  std::map<std::string, std::string> texts;
  std::string list;
  for (const std::string& name : names) {
    texts[name] = add_image(name);
    list += name + (name == names.back() ? "" : std::string(1, '\0'));
  }
  write_file(dir_ / "names0", list);
  runner::Options options = options_for({"--batch", "--files0-from=-"});
  options.wrapper = {"sh", "-c", "exec \"$@\" < names0", "sh"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "faceattr: 6 images: 6 succeeded, 0 failed\n");
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), names.size()) << result.out;
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(lines.count(name), 1u) << name;
    EXPECT_EQ(bodies_holding(needle(text)), std::vector<std::string>{expected_body(text)}) << name;
  }
  // The two names that are not UTF-8 show alike, and their bytes apart.
  EXPECT_NE(result.out.find(R"({"image":"caf\ufffd.jpg","image_base64":"Y2Fm6S5qcGc=","status":0,)"),
            std::string::npos);
  EXPECT_NE(result.out.find(R"({"image":"caf\ufffd.jpg","image_base64":"Y2Fm6C5qcGc=","status":0,)"),
            std::string::npos);
  EXPECT_EQ(result.out.find("\"image\":\"new\\nline.jpg\",\"image_base64\""), std::string::npos)
      << "UTF-8 names go as they are";

  // From a file, on a terminal: the progress line counts what is done, the
  // total not being known until the list's end (its first draw comes with
  // the first image).
  runner::Options shown = options_for({"--batch", "--files0-from", "names0"});
  shown.on_terminal = true;
  shown.env["FACEATTR_JOBS"] = "1";
  const runner::Result drawn = run(shown);
  EXPECT_EQ(drawn.exit_status, 0) << drawn.out;
  EXPECT_NE(drawn.out.find("\rfaceattr: 1 image, 0 failed\x1b[K"), std::string::npos) << drawn.out;
  EXPECT_EQ(drawn.out.find("/6 images"), std::string::npos) << drawn.out;
}

// A name that is not UTF-8 but holds the secret does not have its bytes
// given in Base64 beside it in its line, which would carry the secret.
TEST_F(Batch, ANameThatHoldsTheSecretHasNoBase64OfIt) {
  const std::string odd = std::string("missing-") + kSecret + "\xe9.jpg";
  const runner::Result result = run_batch({odd});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_EQ(result.out.rfind("{\"image\":\"missing-********\\ufffd.jpg\",\"status\":3,", 0), 0u) << result.out;
  EXPECT_EQ(result.out.find("image_base64"), std::string::npos) << result.out;
}

// A list whose read fails part way (here a connection reset once the first
// image's line is out) stops the batch with status 2 and says why; what was
// read of it was sent. A job alone, or others waiting on the list meanwhile:
// the next image's tool, started ahead, is never waited for on the list.
TEST_F(Batch, AListThatFailsPartWayStopsTheBatch) {
  const std::string first = add_image("a.jpg");
  for (const char* jobs : {"1", "4"}) {
    const standin::LoopbackSocket listener = standin::bind_loopback(1);
    const fs::path out = dir_ / "out.jsonl";
    runner::Options options = options_for({"--batch", "--files0-from=-"});
    options.env["FACEATTR_JOBS"] = jobs;
    std::jthread server = serve_list(listener, options, std::string("a.jpg\0", 6), out, [](int connection) {
      const linger reset{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    const runner::Result result = run(options);
    server.request_stop();
    EXPECT_EQ(result.exit_status, 2) << jobs << " jobs: " << result.err;
    EXPECT_EQ(result.err,
              "faceattr: cannot read the list standard input: " + std::string(std::strerror(ECONNRESET)) + "\n");
    EXPECT_EQ(lines_of(read_file(out)).at("a.jpg").status, 0) << jobs << " jobs";
  }
  EXPECT_EQ(bodies_holding(needle(first)).size(), 2u);
}

// A side file's name in a list waits for the list's end, when it is known
// whether its image comes too, even while a job looks for an image at hand
// to start ahead: here the image comes after a pause in the list.
TEST_F(Batch, ASideFilesNameWaitsForTheListsEndWhileToolsStartAhead) {
  add_image("a.jpg");
  add_image("x.jpg");
  write_file(dir_ / "x.jpg_base64", "an earlier text\n");
  const standin::LoopbackSocket listener = standin::bind_loopback(1);
  const fs::path out = dir_ / "out.jsonl";
  runner::Options options = options_for({"--batch", "--files0-from=-"});
  options.env["FACEATTR_JOBS"] = "1";
  std::jthread server = serve_list(listener, options, std::string("x.jpg_base64\0a.jpg\0", 19), out,
                                   [](int connection) { (void)!::send(connection, "x.jpg\0", 6, MSG_NOSIGNAL); });
  const runner::Result result = run(options);
  server.request_stop();
  EXPECT_EQ(result.exit_status, 9) << result.err;
  const auto lines = lines_of(read_file(out));
  EXPECT_EQ(lines.at("a.jpg").status, 0);
  EXPECT_EQ(lines.at("x.jpg").status, 0);
  EXPECT_EQ(lines.at("x.jpg_base64").status, 3);
}

// A job starts the next image's tool as its own image's request goes, so
// that the tool runs while the reply is awaited; one image ahead for each
// job, however often its image is tried. Here one job, each reply after
// half a second, the first image's after a busy answer too (a pause of a
// second): each tool counts the lines out when it starts. The second's
// starts during the first's first try, the third's only once the first's
// line is out, the fourth's once the second's is.
TEST_F(Batch, TheNextImagesToolStartsWhileARequestGoes) {
  Reply delayed = standin::Server::default_detect_reply();
  delayed.delay = 500ms;
  const Reply busy{.status = 503, .body = R"({"error_code":18,"error_msg":"busy"})", .headers = "Retry-After: 1\r\n"};
  server_.reply_to_bodies(needle(add_image("first.jpg")), {busy, delayed});
  for (const char* name : {"b.jpg", "c.jpg", "d.jpg"}) server_.reply_to_bodies(needle(add_image(name)), {delayed});
  const fs::path out = dir_ / "out.jsonl";
  write_file(out, "");
  auto env = env_with_tool(
      "#!/bin/sh\ncase \"$1\" in ?.jpg) wc -l < \"$OUT\" > \"$1.lines\";; esac\nPATH=$REAL_PATH exec base64 \"$@\"\n");
  env["OUT"] = out.string();
  runner::Options options = options_for({"--batch", "first.jpg", "b.jpg", "c.jpg", "d.jpg"}, env);
  options.env["FACEATTR_JOBS"] = "1";
  options.stdout_path = out.string();
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "b.jpg.lines"), "0\n") << "b's tool waited for the first image's reply";
  EXPECT_EQ(read_file(dir_ / "c.jpg.lines"), "1\n") << "two images were started ahead of one job";
  EXPECT_EQ(read_file(dir_ / "d.jpg.lines"), "2\n") << "no image was started ahead after the first";
  EXPECT_EQ(lines_of(read_file(out)).size(), 4u);
}

// An interrupted batch, run again with --resume on its own lines, sends
// what had not succeeded (an image that failed included) and nothing that
// had: every body goes once over both runs, and the summary says how many
// were skipped.
TEST_F(Batch, AnInterruptedBatchGoesOnWhereItStopped) {
  std::map<std::string, std::string> texts;
  // The missing image first, so that its line comes in the first run.
  std::string list = std::string("missing.jpg") + '\0';
  for (int i = 1; i <= 6; ++i) {
    const std::string name = (i > 3 ? "slow" : "fast") + std::to_string(i) + ".jpg";
    texts[name] = add_image(name);
    list += name + '\0';
  }
  write_file(dir_ / "names0", list);
  const fs::path journal = dir_ / "lines.jsonl";
  // The slow images' tools wait for a file that the second run makes.
  const fs::path gate = dir_ / "gate";
  // (At most 30 s: a tool the interrupted run leaves must not wait for ever.)
  auto env = env_with_tool("#!/bin/sh\ncase \"$1\" in *slow*) i=0; while [ ! -e '" + gate.string() +
                           "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done;; esac\n"
                           "PATH=$REAL_PATH exec base64 \"$@\"\n");
  env["FACEATTR_JOBS"] = "3";
  runner::Options first = options_for({"--batch", "--resume=lines.jsonl", "--files0-from=names0"}, env);
  first.wrapper = {"sh", "-c", "exec \"$@\" >> lines.jsonl", "sh"};
  first.signal = SIGINT;
  first.watch = [&](pid_t) {
    const std::string out = read_file(journal);
    return std::count(out.begin(), out.end(), '\n') == 4;
  };
  const runner::Result stopped = run(first);
  EXPECT_EQ(stopped.exit_status, 128 + SIGINT) << stopped.err;
  const auto done = lines_of(read_file(journal));
  ASSERT_EQ(done.size(), 4u);
  for (const char* name : {"fast1.jpg", "fast2.jpg", "fast3.jpg"}) EXPECT_EQ(done.at(name).status, 0) << name;
  EXPECT_EQ(done.at("missing.jpg").status, 3);

  // The same command again: the missing image is there now, and the slow
  // ones go through.
  texts["missing.jpg"] = add_image("missing.jpg");
  write_file(gate, "");
  runner::Options again = first;
  again.signal = 0;
  again.watch = nullptr;
  const runner::Result resumed = run(again);
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "faceattr: 4 images: 4 succeeded, 0 failed; 3 skipped, done before\n");
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(bodies_holding(needle(text)).size(), 1u) << name;
  }
  // Each image's latest line is a success.
  std::map<std::string, int> latest;
  const std::string out = read_file(journal);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto parsed = lines_of(line + "\n");
    for (const auto& [name, parsed_line] : parsed) latest[name] = parsed_line.status;
  }
  EXPECT_EQ(latest.size(), 7u);
  for (const auto& [name, status] : latest) EXPECT_EQ(status, 0) << name;
}

// Earlier lines that end cut short (a run killed mid-line) or that are no
// batch's are passed over with a warning: the cut line's image goes again,
// and the new lines appended after it start on a line of their own. A name
// given by its bytes is matched by them.
TEST_F(Batch, ResumePassesOverACutLastLineAndLinesOfNoBatch) {
  const std::string cut = add_image("cut.jpg");
  const std::string done = add_image("caf\xe9.jpg");
  const std::string garbled = add_image("garbled.jpg");
  write_file(dir_ / "lines.jsonl",
             std::string(R"({"image":"caf\ufffd.jpg","image_base64":"Y2Fm6S5qcGc=","status":0})") + "\n" +
                 "not a line\n" + R"({"image":"garbled.jpg","status":0)" + "\n" +
                 R"({"image":"garbled.jpg","status":"0"})" + "\n" +
                 R"({"image":"garbled.jpg","image_base64":"QQ=A","status":0})" + "\n" +
                 R"({"image":"cut.jpg","status":0,"rep)");
  runner::Options options =
      options_for({"--batch", "--resume", "lines.jsonl", "cut.jpg", "caf\xe9.jpg", "garbled.jpg"});
  options.wrapper = {"sh", "-c", "exec \"$@\" >> lines.jsonl", "sh"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            "faceattr: warning: the last line of lines.jsonl is cut short (a run ended in the middle of it); its image "
            "is sent again\n"
            "faceattr: warning: 4 lines of lines.jsonl are no batch's; passed over\n"
            "faceattr: 2 images: 2 succeeded, 0 failed; 1 skipped, done before\n");
  EXPECT_EQ(bodies_holding(needle(cut)).size(), 1u);
  EXPECT_EQ(bodies_holding(needle(garbled)).size(), 1u);
  EXPECT_EQ(bodies_holding(needle(done)).size(), 0u);
  const std::string out = read_file(dir_ / "lines.jsonl");
  const std::size_t after_cut = out.find(R"("rep)"
                                         "\n");
  ASSERT_NE(after_cut, std::string::npos) << out;
  const auto appended = lines_of(out.substr(after_cut + 5));
  EXPECT_EQ(appended.size(), 2u) << out;
  EXPECT_EQ(appended.at("cut.jpg").status, 0);

  // The new lines going elsewhere, a file or a pipe, begin with the first
  // of them: the line end is for the file whose last line was cut.
  write_file(dir_ / "cut.jsonl", R"({"image":"cut.jpg","status":0,"rep)");
  runner::Options elsewhere = options_for({"--batch", "--resume", "cut.jsonl", "garbled.jpg"});
  const runner::Result piped = run(elsewhere);
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("{\"image\":\"garbled.jpg\"", 0), 0u) << piped.out;
  elsewhere.wrapper = {"sh", "-c", "exec \"$@\" > new.jsonl", "sh"};
  const runner::Result into_file = run(elsewhere);
  EXPECT_EQ(into_file.exit_status, 0) << into_file.err;
  EXPECT_EQ(read_file(dir_ / "new.jsonl").rfind("{\"image\":\"garbled.jpg\"", 0), 0u) << read_file(dir_ / "new.jsonl");

  // Earlier lines that are not there yet are none: every image goes.
  const runner::Result first_run = run({"--batch", "--resume=no-lines-yet.jsonl", "garbled.jpg"});
  EXPECT_EQ(first_run.exit_status, 0) << first_run.err;
  EXPECT_EQ(first_run.err, "faceattr: 1 image: 1 succeeded, 0 failed; 0 skipped, done before\n");
}

// An image that is the side file of another image of the same batch is
// refused (its tool never starts), held back to the list's end; a side
// file whose image is not in the batch goes as any image does.
TEST_F(Batch, ASideFileOfAnotherImageOfTheBatchIsRefused) {
  const std::string text = add_image("a.jpg");
  write_file(dir_ / "a.jpg_base64", text);
  add_image("b.jpg_base64");
  const runner::Result result = run_batch({"a.jpg_base64", "b.jpg_base64", "a.jpg"}, {{"FACEATTR_JOBS", "1"}});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines.at("a.jpg_base64").text,
            R"({"image":"a.jpg_base64","status":3,"error":"image a.jpg_base64 is the side file of image a.jpg, which )"
            R"(this batch sends too; not sent"})");
  EXPECT_EQ(lines.at("a.jpg").status, 0);
  EXPECT_EQ(lines.at("b.jpg_base64").status, 0);
  EXPECT_EQ(read_file(dir_ / "a.jpg_base64"), text);
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg_base64_base64"));
  EXPECT_EQ(requests_to(kDetectPath).size(), 2u);
}

// A busy service's Retry-After is waited for where it asks more than the
// pause would be, and one that asks more than 5 minutes is not waited for.
TEST_F(Batch, ABusyImageWaitsWhatItsRetryAfterAsks) {
  const std::string text = add_image("a.jpg");
  Reply busy{.status = 429, .body = R"({"error_code":18,"error_msg":"busy"})", .headers = "Retry-After: 3\r\n"};
  server_.reply_to_bodies(needle(text), {busy, standin::Server::default_detect_reply()});
  auto start = std::chrono::steady_clock::now();
  runner::Result result = run_batch({"a.jpg"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(bodies_holding(needle(text)).size(), 2u);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);

  busy.headers = "Retry-After: 301\r\n";
  server_.reply_to_bodies(needle(text), {busy});
  start = std::chrono::steady_clock::now();
  result = run_batch({"a.jpg"});
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_EQ(lines_of(result.out).at("a.jpg").status, 8);
  EXPECT_EQ(bodies_holding(needle(text)).size(), 3u);  // one more
  EXPECT_LT(took, 10s);
}

// The first image whose token is refused as invalid or expired takes a new
// token and goes again; the batch takes no third token.
TEST_F(Batch, ATokenRefusedAsInvalidOrExpiredIsRenewedOnce) {
  const std::string first = add_image("first.jpg");
  const std::string second = add_image("second.jpg");
  server_.reply_to_bodies(needle(first),
                          {Reply{.body = R"({"error_code":110,"error_msg":"Access token invalid or no longer valid"})"},
                           standin::Server::default_detect_reply()});
  server_.reply_to_bodies(needle(second), {Reply{.body = R"({"error_code":111,"error_msg":"Access token expired"})"}});
  server_.reply_in_turn(
      kTokenPath, {standin::Server::default_token_reply(), Reply{.body = R"({"access_token":"24.second-token"})"}});
  const runner::Result result = run_batch({"first.jpg", "second.jpg"}, {{"FACEATTR_JOBS", "1"}});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  // The first image's second request, and the second image's, carry the
  // new token.
  EXPECT_EQ(requests_to(kDetectPath),
            (std::vector<std::string>{kDetectTarget, std::string(kDetectPath) + "?access_token=24.second-token",
                                      std::string(kDetectPath) + "?access_token=24.second-token"}));
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines.at("first.jpg").status, 0);
  EXPECT_EQ(lines.at("second.jpg").text,
            R"({"image":"second.jpg","status":5,"reply":{"error_code":111,"error_msg":"Access token expired"},)"
            R"("error":"the service refused the request (HTTP 200): error 111: Access token expired"})");
  EXPECT_EQ(requests_to(kTokenPath).size(), 2u);
  EXPECT_EQ(bodies_holding(needle(first)).size(), 2u);
  EXPECT_EQ(bodies_holding(needle(second)).size(), 1u);
}

// A request the server closed its kept-alive connection on as it began is
// judged by what its system took of that request alone: the megabytes of
// the image before it on the connection do not make it one not to send
// again. (The token's connection closes after it, so that the second image
// is the first to meet a kept-alive connection's close.)
TEST_F(Batch, ARequestMetByAKeptAliveConnectionsCloseGoesAgain) {
  for (const char* name : {"a.jpg", "b.jpg"}) write_file(dir_ / name, std::string(3200000, name[0]));
  Reply token = standin::Server::default_token_reply();
  token.headers = "Connection: close\r\n";
  server_.reply(kTokenPath, token);
  server_.close_kept_alive(2);  // (the first: the token's, which the client closes)
  const runner::Result result = run_batch({"a.jpg", "b.jpg"}, {{"FACEATTR_JOBS", "1"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto lines = lines_of(result.out);
  EXPECT_EQ(lines.at("a.jpg").status, 0) << result.out;
  EXPECT_EQ(lines.at("b.jpg").status, 0) << result.out;
  EXPECT_EQ(server_.connections(), 3) << "b.jpg's request again on a new connection";
}

// An image whose tool failed after its text went is done with, whatever
// the reply: a refused token takes no new token and no second request, and
// its line is the tool's failure, the tool's own words on standard error.
TEST_F(Batch, AToolsFailureOutweighsARefusedToken) {
  // The refusal comes as the request's head does (in place of 100
  // Continue, before the body's megabytes), while the tool has yet to write
  // the last of its text.
  write_file(dir_ / "a.jpg", std::string(std::size_t{3} << 20, 'x'));
  server_.answer_heads();
  server_.reply(kDetectPath,
                Reply{.status = 401,
                      .body = R"({"error_code":110,"error_msg":"Access token invalid or no longer valid"})",
                      .headers = "Connection: close\r\n"});
  auto env = env_with_tool(
      "#!/bin/sh\nPATH=$REAL_PATH base64 \"$@\" | head -c 3000000\nsleep 1\necho 'base64: the disk is unwell' "
      ">&2\nexit 1\n");
  env["FACEATTR_JOBS"] = "1";
  const runner::Result result = run(options_for({"--batch", "a.jpg"}, env));
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_EQ(lines_of(result.out).at("a.jpg").status, 3) << result.out;
  EXPECT_NE(result.out.find(R"x("error":"base64 failed on a.jpg (exit status 1)")x"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("base64: the disk is unwell\n"), std::string::npos) << result.err;
  EXPECT_EQ(requests_to(kTokenPath).size(), 1u);
  EXPECT_EQ(server_.heads(), 2) << result.err << result.out;
}

// Lines of names refused before their tool (the side files of others,
// which a job writes as it takes them) and of images sent come whole and
// are counted, from any job at once (under ThreadSanitizer, a line written
// or counted without the lines' lock is a race it reports).
TEST_F(Batch, RefusedAndSentImagesLinesComeWholeFromEveryJob) {
  std::vector<std::string> names;
  for (const std::string& image : add_images("s", 12)) {
    names.push_back(image);
    names.push_back(image + "_base64");
  }
  const runner::Result result = run_batch(names, {{"FACEATTR_JOBS", "8"}});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), names.size()) << result.out;
  for (const auto& [image, line] : lines) EXPECT_EQ(line.status, image.ends_with("_base64") ? 3 : 0) << line.text;
  EXPECT_EQ(result.err, "faceattr: 24 images: 12 succeeded, 12 failed (12 with status 3)\n");
}

// A token renewed while the other jobs send: each job reads the token as
// it begins a try, one renews it, and every image goes through (under
// ThreadSanitizer, a read or a renewal without the token's lock is a
// race it reports; so is a verbose line written while another job adds its
// token to the secrets that lines are hidden of).
TEST_F(Batch, ATokenRenewedWhileOtherJobsSendReachesEveryImage) {
  const std::vector<std::string> images = add_images("t", 24);
  const std::string refused = read_file(dir_ / images[5]);
  server_.reply_to_bodies(needle(base64_lines(refused)),
                          {Reply{.body = R"({"error_code":110,"error_msg":"Access token invalid or no longer valid"})"},
                           standin::Server::default_detect_reply()});
  server_.reply_in_turn(
      kTokenPath, {standin::Server::default_token_reply(), Reply{.body = R"({"access_token":"24.second-token"})"}});
  const runner::Result result = run_batch(images, {{"FACEATTR_JOBS", "8"}, {"FACEATTR_VERBOSE", "1"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto lines = lines_of(result.out);
  EXPECT_EQ(lines.size(), images.size()) << result.out;
  for (const auto& [image, line] : lines) EXPECT_EQ(line.status, 0) << line.text;
  EXPECT_EQ(result.err.find("24.second-token"), std::string::npos) << result.err;
  EXPECT_EQ(requests_to(kTokenPath).size(), 2u);
  EXPECT_EQ(requests_to(kDetectPath).size(), images.size() + 1);
  const std::vector<std::string> retried = requests_to(kDetectPath);
  EXPECT_NE(std::find(retried.begin(), retried.end(), std::string(kDetectPath) + "?access_token=24.second-token"),
            retried.end());
}

// A new token is no busy retry: an image whose token was refused and whose
// service is then always busy still has its three retries, after 1, 2 and
// 4 s.
TEST_F(Batch, ARenewedTokenLeavesTheBusyRetriesWhole) {
  const std::string text = add_image("a.jpg");
  server_.reply_to_bodies(needle(text),
                          {Reply{.body = R"({"error_code":110,"error_msg":"Access token invalid or no longer valid"})"},
                           Reply{.status = 429, .body = R"({"error_code":18,"error_msg":"busy"})"}});
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run_batch({"a.jpg"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_EQ(lines_of(result.out).at("a.jpg").status, 8) << result.out;
  EXPECT_EQ(requests_to(kTokenPath).size(), 2u);
  EXPECT_EQ(bodies_holding(needle(text)).size(), 5u);
  EXPECT_GE(took, 7s);
}

// A rate's first request goes at once: one image at one a minute takes no
// minute.
TEST_F(Batch, ARatesFirstRequestGoesAtOnce) {
  add_image("a.jpg");
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run_batch({"a.jpg"}, {{"FACEATTR_RATE", "1/m"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// What fails the whole batch fails it before any image: no line, no side
// file, no detection request.
TEST_F(Batch, AFailureOfTheWholeBatchComesBeforeAnyImage) {
  add_image("a.jpg");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--batch"}, {}, 1, "faceattr: --batch needs at least one image; see " + runner::program() + " --help\n"},
      {{"--batch", "--"}, {}, 1, "faceattr: --batch needs at least one image; see " + runner::program() + " --help\n"},
      {{"--batch", "-x", "a.jpg"}, {}, 1, "faceattr: unknown option -x; see " + runner::program() + " --help\n"},
      {{"--batch", "a.jpg", "-\x1b[2J"},
       {},
       1,
       "faceattr: unknown option -?[2J; see " + runner::program() + " --help\n"},
      {{"--batch", "a.jpg"}, {{"FACEATTR_JOBS", "33"}}, 2, "faceattr: jobs must be a whole number from 1 to 32\n"},
      {{"--batch", "--files0-from=names0", "a.jpg"},
       {},
       1,
       "faceattr: --files0-from takes every image from its list: give none beside it; see " + runner::program() +
           " --help\n"},
      {{"--batch", "--files0-from"},
       {},
       1,
       "faceattr: --files0-from needs a file; see " + runner::program() + " --help\n"},
      {{"--batch", "a.jpg", "--resume"},
       {},
       1,
       "faceattr: --resume needs a file; see " + runner::program() + " --help\n"},
      {{"--batch", "--files0-from=no-such-list"},
       {},
       2,
       "faceattr: cannot read the list no-such-list: No such file or directory\n"},
      {{"--batch", "--resume=.", "a.jpg"}, {}, 2, "faceattr: cannot read the earlier lines .: Is a directory\n"},
      {{"--batch", "a.jpg"},
       {{"FACEATTR_RATE", "fast"}},
       2,
       "faceattr: rate must be N/s, N/m, N/h or N/d: at most N detection requests a second, minute, hour or day, N "
       "from 1 to 1000000\n"},
  };
  for (const Case& c : cases) {
    auto env = service_env();
    for (const auto& [key, value] : c.env) env[key] = value;
    const runner::Result result = run(c.args, env);
    EXPECT_EQ(result.exit_status, c.status) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  server_.reply(kTokenPath,
                Reply{.status = 401, .body = R"({"error":"invalid_client","error_description":"unknown client id"})"});
  const runner::Result refused = run_batch({"a.jpg", "a.jpg"});
  EXPECT_EQ(refused.exit_status, 7);
  EXPECT_EQ(refused.err, "faceattr: no access token (HTTP 401): invalid_client: unknown client id\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(requests_to(kDetectPath).size(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg_base64"));
}

// An image whose name begins with '-' follows "--"; the same image twice
// goes twice, each run reading its own text.
TEST_F(Batch, TakesNamesAfterDashesAndTheSameImageTwice) {
  const std::string text = add_image("-dash.jpg");
  const runner::Result result = run_batch({"--", "-dash.jpg", "-dash.jpg"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string line = "{\"image\":\"-dash.jpg\",\"status\":0,\"reply\":" + std::string(kCompactReply) + "}\n";
  EXPECT_EQ(result.out, line + line);
  EXPECT_EQ(bodies_holding(needle(text)), std::vector<std::string>(2, expected_body(text)));
}

// With a rate, the detection requests start no faster than it: five at
// 2/s take 2 s, whatever the jobs.
TEST_F(Batch, ARatePacesTheDetectionRequests) {
  const std::vector<std::string> images = add_images("r", 5);
  runner::Options options = batch_of(images);
  options.env["FACEATTR_RATE"] = "2/s";
  options.env["FACEATTR_JOBS"] = "5";
  // When the first detection request came and when the fifth did (the
  // token's request comes first), so that the run's start, seconds under an
  // emulator on a busy machine, does not count.
  std::optional<std::chrono::steady_clock::time_point> first, last;
  options.watch = [&](pid_t) {
    const auto now = std::chrono::steady_clock::now();
    if (!first && server_.heads() >= 2) first = now;
    if (!last && server_.heads() >= 6) last = now;
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run(options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(lines_of(result.out).size(), 5u);
  EXPECT_GE(took, 2s);
  // Four gaps of half a second; a pace of one a second would take 4 s.
  ASSERT_TRUE(first.has_value() && last.has_value());
  EXPECT_LT(*last - *first, 3s);
}

// A signal mid-batch ends the tools and transfers under way and ends the
// process by that signal, with every line printed whole, no temporary file
// and no side file that holds a partial text.
TEST_F(Batch, ASignalStopsTheBatchAndLeavesNothingBehind) {
  const std::string fast = add_image("fast.jpg");
  for (const char* name : {"slow1.jpg", "slow2.jpg", "slow3.jpg"}) add_image(name);
  const std::string pids = (dir_ / "tools.pid").string();
  // The slow images' tools write a line and then nothing.
  const auto env =
      env_with_tool("#!/bin/sh\ncase \"$1\" in *slow*) echo $$ >> '" + pids +
                    "'; printf 'QUJD'; exec sleep 60 2>/dev/null;; esac\nPATH=$REAL_PATH exec base64 \"$@\"\n");
  const fs::path out = dir_ / "out.jsonl";
  write_file(out, "");
  runner::Options options = options_for({"--batch", "fast.jpg", "slow1.jpg", "slow2.jpg", "slow3.jpg"}, env);
  options.env["FACEATTR_JOBS"] = "4";
  options.stdout_path = out.string();
  options.signal = SIGTERM;
  options.watch = [&](pid_t) {
    const std::string started = read_file(pids);
    return std::count(started.begin(), started.end(), '\n') == 3 && read_file(out).find('\n') != std::string::npos;
  };
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.err;
  EXPECT_EQ(read_file(out), "{\"image\":\"fast.jpg\",\"status\":0,\"reply\":" + std::string(kCompactReply) + "}\n");
  EXPECT_EQ(read_file(dir_ / "fast.jpg_base64"), fast);
  std::istringstream started(read_file(pids));
  for (std::string pid; std::getline(started, pid);) {
    const pid_t tool = std::stoi(pid);
    for (int i = 0; i < 100 && testfiles::running(tool); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(testfiles::running(tool)) << "a tool runs on";
  }
  for (const char* name : {"slow1.jpg", "slow2.jpg", "slow3.jpg"}) {
    EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + "_base64"))) << name;
    EXPECT_EQ(files_beginning(std::string(name) + "_base64."), std::vector<std::string>{}) << name;
  }
}

// What one image's tool leaves running is ended and fails that image; the
// tools of the other images, at work meanwhile, are no strays of it.
TEST_F(Batch, WhatOneToolLeavesIsEndedButTheOtherJobsToolsAreNot) {
  // Under qemu-user, which keeps PR_SET_CHILD_SUBREAPER to itself, what a
  // tool leaves in another session cannot be waited for.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  for (const char* name : {"stray.jpg", "slow1.jpg", "slow2.jpg", "slow3.jpg"}) add_image(name);
  const std::string stray = (dir_ / "stray.pid").string();
  // The slow images' tools are still at work when the stray's tool ends.
  const auto env =
      env_with_tool("#!/bin/sh\ncase \"$1\" in\n*stray*) setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + stray +
                    "' &\n  while [ ! -s '" + stray +
                    "' ]; do sleep 0.01; done\n  sleep 0.1;;\n*) sleep 1;;\nesac\n"
                    "PATH=$REAL_PATH exec base64 \"$@\"\n");
  runner::Options options = options_for({"--batch", "slow1.jpg", "slow2.jpg", "slow3.jpg", "stray.jpg"}, env);
  options.env["FACEATTR_JOBS"] = "4";
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 9) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines.at("stray.jpg").text,
            R"({"image":"stray.jpg","status":3,"error":"base64 left a process running on stray.jpg"})");
  for (const char* name : {"slow1.jpg", "slow2.jpg", "slow3.jpg"}) EXPECT_EQ(lines.at(name).status, 0) << name;
  EXPECT_FALSE(testfiles::running(std::stoi(read_file(stray))));
}

// The most jobs at once, each with its tool at work and its files made (a
// side file of an earlier run moved aside, the new one still written), and
// the next image's tool started ahead with its own: the list of what a
// signal must undo holds them all. (Images of two lines, whose bodies go
// while each tool waits before it ends.)
TEST_F(Batch, ThirtyTwoJobsRunAtOnce) {
  std::vector<std::string> images;
  for (int i = 1; i <= 64; ++i) {
    images.push_back("j" + std::to_string(i) + ".jpg");
    write_file(dir_ / images.back(), std::string(100, static_cast<char>('a' + i % 26)));
    write_file(dir_ / (images.back() + "_base64"), "an earlier text\n");
  }
  const auto env = env_with_tool("#!/bin/sh\nPATH=$REAL_PATH base64 \"$@\" && exec sleep 1\n");
  runner::Options options = options_for({"--batch"}, env);
  options.args.insert(options.args.end(), images.begin(), images.end());
  options.env["FACEATTR_JOBS"] = "32";
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.err, "faceattr: 64 images: 64 succeeded, 0 failed\n");
}

// Standard output that cannot be written stops the batch: status 6, and
// no further image is sent.
TEST_F(Batch, AnOutputThatCannotBeWrittenStopsTheBatch) {
  const std::vector<std::string> images = add_images("o", 20);
  runner::Options options = batch_of(images);
  options.env["FACEATTR_JOBS"] = "1";
  options.stdout_closed_pipe = true;
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 6);
  EXPECT_EQ(result.err, "faceattr: cannot write to standard output: Broken pipe\n");
  // (A reader gone before the batch began is seen before most images start.)
  EXPECT_LE(requests_to(kDetectPath).size(), 1u);
}

// A full disk stops the batch with status 6, and the file it filled ends
// with a whole line: the line that did not fit is taken back. Three images
// waiting out a busy pause of 30 s meanwhile are not sent again: the batch
// ends once the disk is full.
TEST_F(Batch, AFullDiskLeavesOnlyWholeLines) {
  if (!mount_namespaces()) GTEST_SKIP() << "needs root, for a mount namespace of the run's own";
  const std::vector<std::string> busy = add_busy_images(3, 30);
  std::vector<std::string> images = busy;
  for (const std::string& image : add_images("d", 500)) images.push_back(image);
  const fs::path kept = dir_ / "out.jsonl";
  runner::Options options = batch_of(images);
  // A file system of 64 KiB, which holds about 300 lines.
  options.wrapper = in_mount_namespace(
      "mkdir full && mount -t tmpfs -o size=64k none full && \"$@\" > full/out.jsonl; s=$?; "
      "cp full/out.jsonl \"$0\"; exit $s",
      kept.string());
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run(options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_EQ(result.exit_status, 6) << result.err;
  EXPECT_EQ(result.err, "faceattr: cannot write to standard output: No space left on device\n");
  for (const std::string& name : busy) EXPECT_EQ(sent(name), 1u) << name;
  const std::string out = read_file(kept);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  const auto lines = lines_of(out);
  EXPECT_EQ(static_cast<long>(lines.size()), std::count(out.begin(), out.end(), '\n'));
  EXPECT_GT(lines.size(), 100u);
  EXPECT_LT(lines.size(), 500u);
}

// Standard output a pipe (here a FIFO) that its reader has stopped reading,
// and lines larger than the pipe holds at first: a signal ends the batch at
// once, and what the reader gets is whole lines.
TEST_F(Batch, ASignalWhileTheReaderHasStoppedLeavesOnlyWholeLines) {
  // Replies of about 100 KB.
  server_.reply(kDetectPath,
                Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","pad":")" + std::string(100000, 'p') + "\"}"});
  const std::string out = signalled_while_the_reader_stops(add_images("w", 4), "2", 0);
  ASSERT_GT(out.size(), 100000u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(lines_of(out).size(), static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')));
}

// A line that grows the pipe while short lines the reader has not read
// still fill it waits for the pipe to empty, signals free, as any long line
// does: a signal then ends the batch at once.
TEST_F(Batch, ALineThatGrowsAPipeStillWaitsForRoomWithSignalsFree) {
  const auto reply_of = [](std::size_t pad) {
    return Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","pad":")" + std::string(pad, 'p') + "\"}"};
  };
  // Fifteen lines of under 4 KiB (59 KB of the pipe's first 64 KiB), then
  // one of 75 KB, for which the pipe grows to 128 KiB: too little room is
  // left beside the unread lines.
  std::vector<std::string> images;
  for (int i = 1; i <= 15; ++i) {
    images.push_back("s" + std::to_string(i) + ".jpg");
    server_.reply_to_bodies(needle(add_image(images.back())), {reply_of(3800)});
  }
  images.push_back("long.jpg");
  server_.reply_to_bodies(needle(add_image("long.jpg")), {reply_of(75000)});
  const std::string out = signalled_while_the_reader_stops(images, "1", 55000);
  EXPECT_EQ(lines_of(out).size(), 15u);
  EXPECT_EQ(out.back(), '\n');
}

// A reader that goes while images wait out a busy pause stops the batch at
// once: status 6, and no request is repeated or begun; through a pipe, and
// through a socket, as ssh gives a command it runs without a terminal.
TEST_F(Batch, AReaderThatGoesStopsTheRequestsAtOnce) {
  // The late image's line comes once the busy images have had their first
  // answers; the later image's tool, whichever job starts it (one may start
  // it ahead), waits until half a second after the reader has gone, time
  // for the batch to see it go. A job for each image, so that the late one
  // never waits for the later.
  const fs::path gate = dir_ / "reader-gone";
  const auto env = env_with_tool("#!/bin/sh\ncase \"$1\" in *later*) i=0; while [ ! -e '" + gate.string() +
                                 "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; sleep 0.5;;"
                                 " *late*) sleep 0.5;; esac\n"
                                 "PATH=$REAL_PATH exec base64 \"$@\"\n");
  const fs::path fifo = dir_ / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool socket : {false, true}) {
    const std::string name = socket ? "a socket" : "a pipe";
    fs::remove(gate);
    const std::size_t requests_before = requests_to(kDetectPath).size();
    const std::string round = socket ? "s" : "p";
    const std::vector<std::string> busy = add_busy_images(3, 3, round + "busy");
    add_image(round + "late.jpg");
    add_image(round + "later.jpg");
    runner::Options options =
        options_for({"--batch", busy[0], busy[1], busy[2], round + "late.jpg", round + "later.jpg"}, env);
    options.env["FACEATTR_JOBS"] = "5";
    faceattr::UniqueFd reader;
    faceattr::UniqueFd writer;
    if (socket) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      reader = faceattr::UniqueFd(pair[0]);
      writer = faceattr::UniqueFd(pair[1]);
      ASSERT_EQ(::fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
      options.stdout_fd = writer.get();
    } else {
      reader = faceattr::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      options.stdout_path = fifo.string();
    }
    ASSERT_TRUE(reader.valid());
    // The reader takes the first line and goes, as `head -n 1` does.
    std::string got;
    std::optional<std::chrono::steady_clock::time_point> gone;
    options.watch = [&](pid_t) {
      writer.reset();  // the program's own now
      char buffer[4096];
      for (ssize_t n; reader.valid() && (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
      }
      if (reader.valid() && got.find('\n') != std::string::npos) {
        reader.reset();
        gone = std::chrono::steady_clock::now();
        write_file(gate, "");
      }
      return false;
    };
    const runner::Result result = run(options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(result.exit_status, 6) << name << ": " << result.err;
    EXPECT_EQ(result.err, "faceattr: cannot write to standard output: Broken pipe\n") << name;
    EXPECT_EQ(lines_of(got).size(), 1u) << name << ": " << got;
    ASSERT_TRUE(gone.has_value()) << name;
    // Well before the first pause of 3 s is out.
    EXPECT_LT(ended - *gone, 1500ms) << name;
    for (const std::string& image : busy) EXPECT_EQ(sent(image), 1u) << name << ": " << image;
    EXPECT_EQ(requests_to(kDetectPath).size() - requests_before, 4u) << name;
  }
}

// A batch raises its soft limit on open files as far as its jobs need and
// no further (here from 20, with the hard limit above 272), leaves a limit
// that is high enough as it is, and where the hard limit is too low refuses
// before anything is sent, naming jobs and ulimit -n. The tools it starts
// have the limit it ran with.
TEST_F(Batch, TheOpenFilesLimitIsRaisedOrTheBatchRefusedBeforeAnything) {
  const std::vector<std::string> images = add_images("f", 64);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct Case {
    std::string ulimit;
    std::string jobs;
    int status;
    std::string err;
    std::string tools_limit;  // what the tools saw, where the batch ran
  };
  std::vector<Case> cases = {
      {"-n 24", "4", 2,
       "faceattr: 4 jobs need up to 48 open files, more than ulimit -n allows (24): lower jobs or raise ulimit -n\n"},
      {"-n 200", "32", 2,
       "faceattr: 32 jobs need up to 272 open files, more than ulimit -n allows (200): lower jobs or raise ulimit "
       "-n\n"},
  };
  const std::string succeeded = "faceattr: 64 images: 64 succeeded, 0 failed\n";
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 272) {
    cases.push_back({"-Sn 20", "32", 0, succeeded, "272"});
  }
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 4096) {
    cases.push_back({"-Sn 4096", "4", 0, succeeded, "4096"});
  }
  auto env = env_with_tool("#!/bin/sh\nulimit -Sn > \"$1.limit\"\nPATH=$REAL_PATH exec base64 \"$@\"\n");
  for (const Case& c : cases) {
    runner::Options options = options_for({"--batch"});
    options.args.insert(options.args.end(), images.begin(), images.end());
    options.env = env;
    options.env["FACEATTR_JOBS"] = c.jobs;
    options.wrapper = {"sh", "-c", "ulimit " + c.ulimit + " && exec \"$@\"", "sh"};
    const std::size_t requests = server_.requests().size();
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, c.status) << c.ulimit << ": " << result.err;
    EXPECT_EQ(result.err, c.err) << c.ulimit;
    if (c.status == 2) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(server_.requests().size(), requests) << c.ulimit;
      continue;
    }
    for (const std::string& image : {images.front(), images.back()}) {
      EXPECT_EQ(read_file(dir_ / (image + ".limit")), c.tools_limit + "\n") << c.ulimit << ": " << image;
    }
  }
}

// When the transfer fails and then the tool does too, the image's line
// gives the first failure, as a single run's status does.
TEST_F(Batch, TheFirstFailureOfAnImageDecidesItsStatus) {
  // As in Replies.AToolThatFailsAfterAFailedTransferIsReportedToo.
  std::jthread gate;
  const auto env = reset_before_a_failing_tool(gate);
  const runner::Result result = run({"--batch", "large.jpg"}, env);
  EXPECT_EQ(server_.resets(), 1);
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_EQ(lines_of(result.out).at("large.jpg").status, 4) << result.out;
}

// The progress line is redrawn at most five times a second: 40 images at
// 20 a second take 2 s, and draw it a dozen times at most.
TEST_F(Batch, TheProgressLineIsDrawnAtMostFiveTimesASecond) {
  const std::vector<std::string> images = add_images("p", 40);
  runner::Options options = batch_of(images);
  options.env["FACEATTR_JOBS"] = "1";
  options.env["FACEATTR_RATE"] = "20/s";
  options.on_terminal = true;
  const auto start = std::chrono::steady_clock::now();
  const runner::Result result = run(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  std::size_t draws = 0;
  for (auto at = result.out.find("\rfaceattr: "); at != std::string::npos;
       at = result.out.find("\rfaceattr: ", at + 1)) {
    if (result.out.compare(at, 20, "\rfaceattr: 40 images") != 0) ++draws;
  }
  EXPECT_GE(draws, 3u) << result.out;
  EXPECT_LE(static_cast<double>(draws), seconds * 5 + 2) << result.out;
  EXPECT_NE(result.out.find("\rfaceattr: 40/40 images, 0 failed\x1b[K"), std::string::npos) << result.out;
}

// On a terminal, one progress line, drawn over itself and cleared before
// the summary.
TEST_F(Batch, ATerminalShowsOneProgressLineClearedAtTheEnd) {
  add_image("a.jpg");
  add_image("b.jpg");
  runner::Options options = options_for({"--batch", "a.jpg", "b.jpg", "nope.jpg"});
  options.env["FACEATTR_JOBS"] = "1";
  options.on_terminal = true;
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 9) << result.out;
  EXPECT_NE(result.out.find("\rfaceattr: 3/3 images, 1 failed\x1b[K"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\r\x1b[Kfaceattr: 3 images: 2 succeeded, 1 failed (1 with status 3)\r\n"),
            std::string::npos)
      << result.out;
}

// The progress line is for someone watching standard error: drawn while it
// is a terminal and verbose is off, whatever standard output is, and
// cleared before an output's failure is said and when a signal ends the
// batch.
TEST_F(Batch, TheProgressLineIsDrawnOnlyWhereSomeoneWatches) {
  const std::vector<std::string> images = add_images("t", 5);
  const std::string pid_file = (dir_ / "faceattr.pid").string();
  struct Case {
    const char* name;
    std::string shell;
    bool verbose;
    bool drawn;
    int exit_status = 0;
    const char* after = nullptr;  // what comes after the last progress line
  };
  const std::vector<Case> cases = {
      {"standard output a pipe", "set -o pipefail; \"$@\" | cat", false, true},
      {"standard error a file", "exec \"$@\" 2> '" + (dir_ / "err.txt").string() + "'", false, false},
      {"verbose", "exec \"$@\"", true, false},
      // The reader goes after the first line.
      {"standard output's reader gone", "set -o pipefail; \"$@\" | head -n 1", false, true, 6,
       "\r\x1b[Kfaceattr: cannot write to standard output: "},
      {"a signal", "\"$@\" & echo $! > '" + pid_file + "'; wait $!", false, true, 128 + SIGTERM, "\r\x1b[K"},
  };
  for (const Case& c : cases) {
    fs::remove(pid_file);
    runner::Options options = batch_of(images);
    options.env["FACEATTR_JOBS"] = "1";
    if (c.exit_status != 0) options.env["FACEATTR_RATE"] = "4/s";
    if (c.verbose) options.env["FACEATTR_VERBOSE"] = "1";
    options.wrapper = {"bash", "-c", c.shell, "bash"};
    options.on_terminal = true;
    const std::size_t before = requests_to(kDetectPath).size();
    if (c.exit_status == 128 + SIGTERM) {
      options.watch = [&](pid_t) {
        if (requests_to(kDetectPath).size() < before + 2) return false;
        ::kill(std::stoi(read_file(pid_file)), SIGTERM);
        return true;
      };
    }
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.name << ": " << result.out;
    const std::size_t last = result.out.rfind("\rfaceattr: ");
    const bool drawn =
        last != std::string::npos && result.out.find(" images, 0 failed\x1b[K", last) != std::string::npos;
    EXPECT_EQ(drawn, c.drawn) << c.name << ": " << result.out;
    if (c.exit_status == 0) {
      EXPECT_EQ(drawn, result.out.find("\rfaceattr: 5/5 images, 0 failed\x1b[K") != std::string::npos) << c.name;
      // (A line of standard output torn into the progress line follows
      // its "\r" at once; the terminal's own line ends are "\r\n".)
      EXPECT_EQ(result.out.find("\r{"), std::string::npos) << c.name << ": " << result.out;
    }
    if (c.after != nullptr && drawn) {
      EXPECT_NE(result.out.find(c.after, result.out.find("\x1b[K", last) + 3), std::string::npos)
          << c.name << ": " << result.out;
    }
  }
  EXPECT_EQ(read_file(dir_ / "err.txt").find('\r'), std::string::npos);
  EXPECT_NE(read_file(dir_ / "err.txt").find("faceattr: 5 images: 5 succeeded"), std::string::npos);
}

// Memory does not grow with the jobs: 32 at once, every reply just under
// its cap of 512 KiB and of the shape that costs the parser most (values of
// one digit), stay under 64 MiB.
TEST_F(Batch, RepliesAtTheirCapRunInBoundedMemoryAtAnyJobs) {
  std::string values;
  while (values.size() < 500000) values += "0,";
  values.pop_back();
  server_.reply(kDetectPath, Reply{.body = R"({"error_code":0,"error_msg":"SUCCESS","v":[)" + values + "]}"});
  // (Each parse takes seconds under the sanitizers or an emulator: one
  // image a job there.)
  const bool slow = sanitized() || std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr;
  const std::size_t count = slow ? 32 : 64;
  const std::vector<std::string> images = add_images("cap", count);
  runner::Options options = batch_of(images);
  options.env["FACEATTR_JOBS"] = "32";
  options.measure_memory = true;
  options.timeout = std::chrono::seconds(600);
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(lines_of(result.out).size(), count);
  std::printf("peak memory %ld KiB for 32 jobs of replies at their cap\n", result.max_rss_kib);
  EXPECT_GT(result.max_rss_kib, 0);
  // (AddressSanitizer's allocator keeps what is freed in quarantine, 256 MiB
  // of it: the bound is the plain build's.)
  if (!slow) EXPECT_LT(result.max_rss_kib, 64 << 10);
}

// Memory does not grow with the list: 10,000 images (four files, each named
// 2,500 times) in one batch stay under 64 MiB, on the command line or read
// from a list.
TEST_F(Batch, ALongListRunsInBoundedMemory) {
  const bool emulated = std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr;
  const int count = emulated || sanitized() ? 1000 : 10000;
  std::vector<std::string> images;
  std::string list;
  for (const char* name : {"m1.jpg", "m2.jpg", "m3.jpg", "m4.jpg"}) add_image(name);
  for (int i = 0; i < count; ++i) {
    images.push_back("m" + std::to_string(i % 4 + 1) + ".jpg");
    list += images.back() + '\0';
  }
  write_file(dir_ / "names0", list);
  // On the command line, and from a list.
  std::vector<std::string> args = {"--batch"};
  args.insert(args.end(), images.begin(), images.end());
  for (const auto& given : {args, std::vector<std::string>{"--batch", "--files0-from=names0"}}) {
    const std::size_t tokens = requests_to(kTokenPath).size();
    runner::Options options = options_for(given);
    options.measure_memory = true;
    options.timeout = std::chrono::seconds(600);
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err,
              "faceattr: " + std::to_string(count) + " images: " + std::to_string(count) + " succeeded, 0 failed\n");
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), count);
    EXPECT_EQ(requests_to(kTokenPath).size(), tokens + 1);
    std::printf("peak memory %ld KiB for %d images (%s)\n", result.max_rss_kib, count, given[1].c_str());
    EXPECT_GT(result.max_rss_kib, 0);
    if (!emulated) EXPECT_LT(result.max_rss_kib, (sanitized() ? 256 : 64) << 10);
  }
}

}  // namespace
}  // namespace e2e
