// The image and its side file: what is no image, the tool's argument, a
// side file that cannot be made, is linked, changes or is shared by runs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using SideFile = FaceAttr;

// What the system says when a file cannot be made in `folder`.
std::string why_no_file_in(const std::string& folder) {
  std::string pattern = folder + "/faceattr-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return "(a file could be made)";
  }
  return std::strerror(errno);
}

// Nothing is sent, the secret key least of all, for a run that cannot
// succeed: what is no readable image, a side file that cannot be made, an
// image that is its own side file (`ln -s photo_base64 photo` or `ln
// photo_base64 photo`: the encoding would replace it). Each ends with status
// 3 and one line, and touches nothing.
TEST_F(SideFile, WhatCannotBeEncodedStopsTheRunBeforeAnyRequestAndTouchesNothing) {
  fs::create_directory(dir_ / "folder.jpg");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
  // A device, reached through a link in the test's folder, so that a side
  // file would be made there too, never beside the device.
  fs::create_symlink("/dev/null", dir_ / "device.jpg");
  write_file(dir_ / "empty.jpg", "");
  write_file(dir_ / "empty\x1b[2J.jpg", "");
  write_file(dir_ / "precious", "keep me");
  fs::create_symlink(dir_ / "precious", dir_ / "cat.jpg_base64");
  write_file(dir_ / "dog.jpg", image_bytes());
  fs::create_directory(dir_ / "dog.jpg_base64");
  write_file(dir_ / "photo_base64", image_bytes());
  fs::create_symlink("photo_base64", dir_ / "photo");
  write_file(dir_ / "copy_base64", image_bytes());
  fs::create_hard_link(dir_ / "copy_base64", dir_ / "copy");
  struct Case {
    std::string image;
    std::string message;
    bool side_file_before = false;  // something stood at the side file's name
  };
  const std::vector<Case> cases = {
      {"missing.jpg", "faceattr: cannot read image missing.jpg: No such file or directory\n"},
      {"", "faceattr: cannot read image : No such file or directory\n"},
      {"folder.jpg", "faceattr: cannot read image folder.jpg: it is a directory\n"},
      {"pipe.jpg", "faceattr: cannot read image pipe.jpg: it is not a regular file\n"},
      {"device.jpg", "faceattr: cannot read image device.jpg: it is not a regular file\n"},
      // The service would refuse it, after the secret went out.
      {"empty.jpg", "faceattr: image empty.jpg is empty\n"},
      {"empty\x1b[2J.jpg", "faceattr: image empty?[2J.jpg is empty\n"},
      // A name that would clear the screen and write a line of its own.
      {"\x1b[2J\nfaceattr: ok.jpg", "faceattr: cannot read image ?[2J?faceattr: ok.jpg: No such file or directory\n"},
      {"cat.jpg", "faceattr: cannot create side file cat.jpg_base64: it is a symbolic link\n", true},
      {"dog.jpg", "faceattr: cannot create side file dog.jpg_base64: Is a directory\n", true},
      // A folder nobody may create files in, whoever runs the tests: the
      // system's own words for why.
      {"/proc/version", "faceattr: cannot create side file /proc/version_base64: " + why_no_file_in("/proc") + "\n"},
      {"photo", "faceattr: cannot create side file photo_base64: it is the image itself\n", true},
      {"copy", "faceattr: cannot create side file copy_base64: it is the image itself\n", true},
  };
  for (const Case& c : cases) {
    const runner::Result result = run_image(c.image);
    EXPECT_EQ(result.exit_status, 3) << c.image;
    EXPECT_EQ(result.out, "") << c.image;
    EXPECT_EQ(result.err, c.message) << c.image;
    if (!c.side_file_before) EXPECT_FALSE(fs::exists(dir_ / (c.image + "_base64"))) << c.image;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read_file(dir_ / "precious"), "keep me");
  EXPECT_EQ(read_file(dir_ / "photo_base64"), image_bytes());
  EXPECT_EQ(read_file(dir_ / "copy_base64"), image_bytes());
  EXPECT_TRUE(files_beginning("photo_base64.").empty());
  EXPECT_TRUE(files_beginning("copy_base64.").empty());
}

TEST_F(SideFile, AFileNamedLikeAnOptionIsReachedThroughItsPath) {
  write_file(dir_ / "--help", image_bytes());
  const runner::Result result = run({"./--help"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
  EXPECT_EQ(read_file(dir_ / "--help_base64"), kImageBase64);
}

TEST_F(SideFile, ImagePathsReachTheToolAsOneFileAndNameTheSideFile) {
  fs::create_directory(dir_ / "sub dir");
  const std::vector<std::string> paths = {
      "my photo;$(touch pwned)|`x`.jpg",
      "-n",  // would be an option of the tool (given to faceattr after "--")
      "-",   // would be standard input
      "sub dir/a path longer than twenty-four bytes.jpg",
      (dir_ / "absolute.jpg").string(),
  };
  for (const std::string& path : paths) {
    const fs::path image = fs::path(path).is_absolute() ? fs::path(path) : dir_ / path;
    write_file(image, image_bytes());
    const std::size_t before = server_.requests().size();
    const runner::Result result = path.starts_with('-') ? run({"--", path}) : run_image(path);
    EXPECT_EQ(result.exit_status, 0) << path << ": " << result.err;
    EXPECT_EQ(read_file(image.string() + "_base64"), kImageBase64) << path;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2) << path;
    EXPECT_EQ(requests.back().body, kExpectedBody) << path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SideFile, AStaleLongerSideFileIsTruncatedFirst) {
  write_file(dir_ / "cat.jpg_base64", std::string(10000, 'Z'));
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64);
  EXPECT_EQ(server_.requests().back().body, kExpectedBody);
}

// The side file of an earlier run is moved aside as the tool starts and
// removed once the body has gone, while the reply is awaited (freeing a
// large file costs the kernel milliseconds), not after the reply: here a
// reply that takes a second.
TEST_F(SideFile, AnOldSideFileGoesWhileTheReplyIsAwaited) {
  write_file(dir_ / "cat.jpg_base64", std::string(10000, 'Z'));
  Reply slow = standin::Server::default_detect_reply();
  slow.delay = 1000ms;
  server_.reply(kDetectPath, slow);
  runner::Options options = options_for({"cat.jpg"});
  // When the new text first stood at the name with the old one gone.
  std::optional<std::chrono::steady_clock::time_point> gone;
  options.watch = [&](pid_t) {
    if (!gone && fs::exists(dir_ / "cat.jpg_base64") && files_beginning("cat.jpg_base64.").empty()) {
      gone = std::chrono::steady_clock::now();
    }
    return false;
  };
  const runner::Result result = run(options);
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(gone.has_value());
  EXPECT_GT(ended - *gone, 500ms) << "the old side file waited for the reply";
  EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64);
  EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{});
}

TEST_F(SideFile, AFileLinkedAtTheSideFilesNameIsReplacedNeverWrittenThrough) {
  write_file(dir_ / "notes.txt", "my notes");
  write_file(dir_ / "dog.jpg", image_bytes());
  fs::create_hard_link(dir_ / "notes.txt", dir_ / "dog.jpg_base64");
  const runner::Result result = run_image("dog.jpg");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(server_.requests().back().body, kExpectedBody);
  EXPECT_EQ(read_file(dir_ / "dog.jpg_base64"), kImageBase64);
  EXPECT_EQ(read_file(dir_ / "notes.txt"), "my notes");
}

// An image reached through /dev would put its side file among the
// devices. The run sees a /dev of its own (a tmpfs in a mount namespace,
// where /dev/stdin is the image), so that nothing the test does reaches
// the machine's.
TEST_F(SideFile, ASideFileAmongTheDevicesIsRefused) {
  if (!mount_namespaces()) GTEST_SKIP() << "needs root, for a mount namespace of the run's own";
  struct Case {
    std::string image;
    std::string setup;
    std::string folder;
  };
  // /dev itself, and a folder of files in it (as /dev/shm is).
  const std::vector<Case> cases = {
      {"/dev/stdin", "ln -s /proc/self/fd/0 /dev/stdin", "/dev"},
      {"/dev/shm/cat.jpg", "mkdir /dev/shm && cp cat.jpg /dev/shm/", "/dev/shm"},
  };
  for (const Case& c : cases) {
    runner::Options options = options_for({c.image});
    options.wrapper = in_mount_namespace("mount -t tmpfs none /dev && " + c.setup + " && exec \"$@\" < cat.jpg", "sh");
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 3) << c.image << ": " << result.err;
    EXPECT_EQ(result.err, "faceattr: cannot create side file " + c.image + "_base64: its folder " + c.folder +
                              " is for devices, not files\n");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SideFile, TheSideFileIsNoMoreReadableThanTheImage) {
  fs::permissions(dir_ / "cat.jpg", fs::perms::owner_read | fs::perms::owner_write);
  const runner::Result result = run_image();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(fs::status(dir_ / "cat.jpg_base64").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Runs on one image at once, as `xargs -P` starts them: each sends its own
// whole text, and the side file holds a whole encoding.
TEST_F(SideFile, RunsOnOneImageAtOnceEachSendTheirOwnWholeText) {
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
  const std::string expected = expected_body(side);
  for (const auto& request : bodies) {
    if (request.method == "POST") EXPECT_EQ(request.body, expected);
  }
  EXPECT_EQ(files_beginning("big.jpg_base64."), std::vector<std::string>{});
}

// A side file that changes under the upload ends the run with status 3,
// and no whole body reaches the server. (The tool wraps its lines at 64
// columns, so the body is sent from the side file once it is whole, as
// from any tool whose lines do not foretell the text's length.)
TEST_F(SideFile, ASideFileThatChangesDuringTheUploadEndsTheRun) {
  // A body larger than the sockets' buffers, so that the upload waits for
  // the server while the file changes.
  write_file(dir_ / "big.jpg", std::string(std::size_t{8} << 20, 'x'));
  const std::string path = std::getenv("PATH");
  const fs::path bin = testfiles::write_tool(dir_, "#!/bin/sh\nPATH=$REAL_PATH exec base64 -w 64 \"$@\"\n");
  const fs::path side = dir_ / "big.jpg_base64";
  struct Case {
    const char* name;
    std::function<void()> change;
    // The server closes the kept-alive connection as the request begins,
    // so that the body must start again.
    bool closed = false;
  };
  const std::vector<Case> cases = {
      {"appended", [&] { std::ofstream(side, std::ios::app) << "QUJD\n"; }},
      {"cut short", [&] { fs::resize_file(side, fs::file_size(side) / 2); }},
      // Only the file's time tells this one.
      {"changed in place, same size",
       [&] {
         std::fstream file(side, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-10, std::ios::end);
         file << "QUJDQUJD";
       }},
      // One line end fewer: the text escapes shorter than counted.
      {"changed in place, same size, fewer escapes",
       [&] {
         std::fstream file(side, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-1, std::ios::end);
         file << "A";
       }},
      {"changed before the body starts again", [&] { std::ofstream(side, std::ios::app) << "QUJD\n"; }, true},
  };
  for (const Case& c : cases) {
    standin::Server server;
    server.hold_bodies();
    if (c.closed) server.close_kept_alive(1);
    auto env = service_env(server);
    env["PATH"] = bin.string() + ":" + path;
    env["REAL_PATH"] = path;
    runner::Options options = options_for({"big.jpg"}, env);
    options.watch = [&](pid_t) {
      if (server.waiting() == 0) return false;
      c.change();
      server.release();
      return true;
    };
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 3) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "faceattr: side file big.jpg_base64 changed while it was read\n") << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u) << c.name << ": never a whole detection request";
    // What cannot be sent again whole is not sent again: the token
    // request's head and one detection request's, no more.
    EXPECT_EQ(server.heads(), 2) << c.name;
  }
}

}  // namespace
}  // namespace e2e
