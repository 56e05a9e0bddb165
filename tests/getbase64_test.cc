#include "encoding/getbase64.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "encoding/image_checks.h"
#include "service/detect_body.h"
#include "support/files.h"
#include "support/undo_entries.h"

namespace faceattr {
namespace {

namespace fs = std::filesystem;

using testfiles::read_file;

class GetBase64 : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs the tool; gives the side file and what its reader was handed.
  std::pair<Expected<SideFile>, std::string> encode(const std::string& image) const {
    std::string text;
    auto side = encode_to_end(image, [&](std::string_view block) { text.append(block); });
    return {std::move(side), text};
  }

  // A base64 tool of the test's own, first in PATH until `restore_path()`.
  void use_tool(const std::string& script) {
    const fs::path bin = testfiles::write_tool(dir_, script);
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }
  void restore_path() { setenv("PATH", saved_path_.c_str(), 1); }

  // How many files in the folder begin with `prefix`.
  std::size_t files_beside(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
      count += entry.path().filename().string().starts_with(prefix);
    return count;
  }

  testfiles::TempDir temp_{"faceattr-b64"};
  const fs::path dir_ = temp_.path();
  std::string saved_path_;
};

TEST(ToolArgument, KeepsALeadingDashFromBeingAnOption) {
  EXPECT_EQ(tool_argument("-"), "./-");
  EXPECT_EQ(tool_argument("--help"), "./--help");
  EXPECT_EQ(tool_argument("a-b.jpg"), "a-b.jpg");
  EXPECT_EQ(tool_argument("/abs/-x"), "/abs/-x");
  EXPECT_EQ(side_file_path("-x"), "-x_base64");
  EXPECT_EQ(side_file_path(""), "_base64");
}

TEST_F(GetBase64, ReadsBackWhatTheToolWroteIncludingItsLineBreaks) {
  std::ofstream(path("big.jpg"), std::ios::binary) << std::string(300000, '\xff');
  // The tool's output goes out in many blocks, as it writes them.
  auto [side, text] = encode(path("big.jpg"));
  ASSERT_TRUE(side.ok()) << side.error().message;
  EXPECT_EQ(side->path, path("big.jpg_base64"));
  EXPECT_EQ(text, read_file(side->path));
  EXPECT_EQ(side->size, text.size());
  EXPECT_EQ(text.size(), 400000 + 400000 / 76 + 1);
  EXPECT_EQ(text.substr(0, 4), "////");
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(GetBase64, RefusesWhatIsNoReadableImageAndAnythingButAFileAtTheSideFilesName) {
  // Each name has control bytes, which the messages show as '?'.
  const auto odd = [&](const std::string& name) { return path("\x1b[2J" + name); };
  const auto shown = [&](const std::string& name) { return path("?[2J" + name); };
  std::ofstream(odd("cat.jpg")) << "image";
  fs::create_directory(odd("dir.jpg"));
  ASSERT_EQ(::mkfifo(odd("pipe.jpg").c_str(), 0600), 0);
  std::ofstream(odd("a.jpg")) << "image";
  fs::create_directory(odd("a.jpg_base64"));
  std::ofstream(odd("b.jpg")) << "image";
  ASSERT_EQ(::mkfifo(odd("b.jpg_base64").c_str(), 0600), 0);
  // A device through a link in the test's folder (an empty path, which
  // names the working folder, is the end-to-end tests' to try).
  fs::create_symlink("/dev/zero", odd("zero.jpg"));
  std::ofstream(odd("empty.jpg")) << "";
  struct Case {
    std::string image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {odd("none.jpg"), "cannot read image " + shown("none.jpg") + ": No such file or directory"},
      {odd("none/cat.jpg"), "cannot read image " + shown("none/cat.jpg") + ": No such file or directory"},
      {odd("dir.jpg"), "cannot read image " + shown("dir.jpg") + ": it is a directory"},
      // Opened without blocking: a FIFO or a device must not stall the run.
      {odd("pipe.jpg"), "cannot read image " + shown("pipe.jpg") + ": it is not a regular file"},
      {odd("zero.jpg"), "cannot read image " + shown("zero.jpg") + ": it is not a regular file"},
      {odd("empty.jpg"), "image " + shown("empty.jpg") + " is empty"},
      {odd("a.jpg"), "cannot create side file " + shown("a.jpg_base64") + ": Is a directory"},
      {odd("b.jpg"), "cannot create side file " + shown("b.jpg_base64") + ": it is not a regular file"},
  };
  for (const Case& c : cases) {
    auto side = encode(c.image).first;
    ASSERT_FALSE(side.ok()) << c.image;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(side.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(odd("cat.jpg_base64")));
  EXPECT_EQ(files_beside("\x1b[2Ja.jpg_base64."), 0u);
  EXPECT_EQ(files_beside("\x1b[2Jb.jpg_base64."), 0u);
}

// Jobs that start their tools at once share the one search for the tool.
// (Under ThreadSanitizer, a search that is not the jobs' alone to make is
// a race it reports.)
class ToolSearch : public GetBase64 {};
TEST_F(ToolSearch, IsSharedByJobsThatStartTheirToolsAtOnce) {
  // (qemu-user, which runs the arm64 build's unit tests, starts no thread.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  constexpr int kJobs = 8;
  const std::string path_before = std::getenv("PATH");
  // Each round along a PATH of its own, which is searched anew.
  for (int round = 0; round < 10; ++round) {
    setenv("PATH", (path_before + ":" + path("nowhere" + std::to_string(round))).c_str(), 1);
    std::atomic<bool> go = false;
    std::array<bool, kJobs> encoded{};
    {
      std::vector<std::jthread> jobs;
      for (int job = 0; job < kJobs; ++job) {
        const std::string image = path("cat" + std::to_string(job) + ".jpg");
        std::ofstream(image) << "image";
        jobs.emplace_back([&, job, image] {
          while (!go) std::this_thread::yield();
          encoded[job] = encode(image).first.ok();
        });
      }
      go = true;
    }
    for (int job = 0; job < kJobs; ++job) EXPECT_TRUE(encoded[job]) << round << ", " << job;
  }
  setenv("PATH", path_before.c_str(), 1);
}

// Open files running out is told by the image's own open, not by what an
// earlier failure left in errno.
TEST_F(GetBase64, AnImageThatOpensIsTakenWhateverErrnoHeldBefore) {
  std::ofstream(path("cat.jpg")) << "image";
  errno = EMFILE;
  const auto image = check_image(path("cat.jpg"));
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_EQ(image->size, 5u);
}

TEST_F(GetBase64, ReplacesAFileLinkedAtTheSideFilesNameWithoutWritingThroughIt) {
  std::ofstream(path("dog.jpg"), std::ios::binary) << "image bytes";
  std::ofstream(path("notes.txt")) << "my notes";
  fs::create_hard_link(path("notes.txt"), path("dog.jpg_base64"));
  auto [side, text] = encode(path("dog.jpg"));
  ASSERT_TRUE(side.ok()) << side.error().message;
  EXPECT_EQ(text, "aW1hZ2UgYnl0ZXM=\n");
  EXPECT_EQ(read_file(path("dog.jpg_base64")), "aW1hZ2UgYnl0ZXM=\n");
  EXPECT_EQ(read_file(path("notes.txt")), "my notes");
  EXPECT_EQ(files_beside("dog.jpg_base64."), 0u);
}

TEST_F(GetBase64, TheSideFileIsNeverMoreReadableThanTheImage) {
  struct Case {
    mode_t image;
    mode_t umask;
    mode_t side;
  };
  const std::vector<Case> cases = {
      {0600, 022, 0600}, {0644, 022, 0644}, {0640, 002, 0640}, {0666, 077, 0600}, {0755, 022, 0644}, {0400, 0, 0400},
  };
  std::ofstream(path("cat.jpg")) << "image";
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path("cat.jpg").c_str(), c.image), 0);
    const mode_t saved = ::umask(c.umask);
    auto side = encode(path("cat.jpg")).first;
    EXPECT_EQ(::umask(saved), c.umask) << "the umask is as it was";
    ASSERT_TRUE(side.ok()) << side.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(side->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.side) << std::oct << c.image << " " << c.umask;
  }
}

TEST_F(GetBase64, AJobEndedEarlyEndsItsToolAndLeavesNothing) {
  std::ofstream(path("cat.jpg")) << "image";
  // Even a tool that ignores the signals that ask.
  use_tool("#!/bin/sh\ntrap '' HUP INT TERM\necho $$ > '" + path("tool.pid") + "'\nprintf partial\nexec sleep 30\n");
  std::chrono::steady_clock::time_point ending;
  {
    auto job = getbase64(path("cat.jpg"), std::chrono::seconds(30));
    restore_path();
    ASSERT_TRUE(job.ok()) << job.error().message;
    while (read_file(path("tool.pid")).empty()) ::usleep(10000);
    ending = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(10)) << "not ended at once";
  const pid_t tool = std::stoi(read_file(path("tool.pid")));
  EXPECT_EQ(::kill(tool, 0), -1);  // ended and reaped
  EXPECT_FALSE(fs::exists(path("cat.jpg_base64")));
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
}

TEST_F(GetBase64, NeverFollowsASymbolicLinkAtTheSideFilesName) {
  std::ofstream(path("precious")) << "keep me";
  std::ofstream(path("cat.jpg")) << "image";
  fs::create_symlink(path("precious"), path("cat.jpg_base64"));
  auto side = encode(path("cat.jpg")).first;
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().message, "cannot create side file " + path("cat.jpg_base64") + ": it is a symbolic link");
  EXPECT_EQ(read_file(path("precious")), "keep me");
}

TEST_F(GetBase64, ReportsAToolThatCannotStartOrFails) {
  std::ofstream(path("cat.jpg")) << "image";
  const std::string saved = std::getenv("PATH");
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "base64") << "#!/bin/sh\nprintf 'partial'\nkill -9 $$\n";
  fs::permissions(bin / "base64", fs::perms::owner_all);

  // Found along PATH as execvp finds it: past a folder of that name and a
  // file that cannot be run, which is what is said where nothing else is.
  const fs::path others = dir_ / "others";
  fs::create_directories(others / "base64");
  const fs::path unrunnable = dir_ / "unrunnable";
  fs::create_directory(unrunnable);
  std::ofstream(unrunnable / "base64") << "#!/bin/sh\n";
  fs::permissions(unrunnable / "base64", fs::perms::owner_read | fs::perms::owner_write);
  // (In turn, so that each lookup follows one that found another answer.)
  const std::string killed = "base64 was ended by signal 9 on " + path("cat.jpg");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bin.string(), killed},
      {(dir_ / "empty").string(), "cannot run base64: " + std::string(std::strerror(ENOENT))},
      {others.string() + ":" + unrunnable.string() + ":" + bin.string(), killed},
      {others.string() + ":" + unrunnable.string(), "cannot run base64: " + std::string(std::strerror(EACCES))},
      {unrunnable.string() + ":" + bin.string() + ":" + others.string(), killed},
  };
  for (const auto& [search_path, message] : cases) {
    setenv("PATH", search_path.c_str(), 1);
    auto side = encode(path("cat.jpg")).first;
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(side.ok()) << search_path;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(side.error().message, message) << search_path;
  }
  // An empty entry, last here, is the working folder.
  const fs::path here = fs::current_path();
  fs::current_path(bin);
  setenv("PATH", (others.string() + ":").c_str(), 1);
  auto from_here = encode(path("cat.jpg")).first;
  setenv("PATH", saved.c_str(), 1);
  fs::current_path(here);
  ASSERT_FALSE(from_here.ok());
  EXPECT_EQ(from_here.error().message, killed);
  // The partial output never reaches the side file's name.
  EXPECT_FALSE(fs::exists(path("cat.jpg_base64")));
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
  // A file that can be run but is no program: the start fails (said as exit
  // status 127 where posix_spawn forks, as under an emulator).
  const fs::path garbage = dir_ / "garbage";
  fs::create_directory(garbage);
  std::ofstream(garbage / "base64") << "no program\n";
  fs::permissions(garbage / "base64", fs::perms::owner_all);
  setenv("PATH", garbage.string().c_str(), 1);
  auto side = encode(path("cat.jpg")).first;
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(side.ok());
  EXPECT_TRUE(side.error().message == "cannot run base64: " + std::string(std::strerror(ENOEXEC)) ||
              side.error().message == "cannot run base64: not found or not executable (exit status 127)")
      << side.error().message;
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
  // What a shell says of a program it could not run: exit status 127.
  testfiles::write_file(garbage / "base64", "#!/bin/sh\nexit 127\n");
  setenv("PATH", garbage.string().c_str(), 1);
  auto unrun = encode(path("cat.jpg")).first;
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(unrun.ok());
  EXPECT_EQ(unrun.error().message, "cannot run base64: not found or not executable (exit status 127)");
}

// With no PATH at all the tool is looked for where glibc's execvp looks,
// /bin and /usr/bin.
TEST_F(GetBase64, TheToolIsFoundWithoutAPath) {
  std::ofstream(path("cat.jpg")) << "image";
  const std::string saved = std::getenv("PATH");
  unsetenv("PATH");
  auto [side, text] = encode(path("cat.jpg"));
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(side.ok()) << side.error().message;
  EXPECT_EQ(text, "aW1hZ2U=\n");
}

// The image reached through a link at its own side file's name, or as a
// second name of it: the encoding would replace the photo.
TEST_F(GetBase64, NeverReplacesTheImageItself) {
  std::ofstream(path("photo_base64")) << "the photo";
  fs::create_symlink("photo_base64", path("photo"));
  std::ofstream(path("copy")) << "the photo";
  fs::create_hard_link(path("copy"), path("copy_base64"));
  for (const char* image : {"photo", "copy"}) {
    auto side = encode(path(image)).first;
    ASSERT_FALSE(side.ok()) << image;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(side.error().message, "cannot create side file " + path(image) + "_base64: it is the image itself");
  }
  EXPECT_EQ(read_file(path("photo_base64")), "the photo");
  EXPECT_EQ(read_file(path("copy_base64")), "the photo");
  EXPECT_EQ(files_beside("photo_base64."), 0u);
  EXPECT_EQ(files_beside("copy_base64."), 0u);
}

// The side file's name fits the folder, but with the temporary's suffix it
// would not.
TEST_F(GetBase64, NamesUpToTheFoldersLimitGetASideFile) {
  const long name_max = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 16);
  for (std::size_t length : {static_cast<std::size_t>(name_max) - 7 - 6, static_cast<std::size_t>(name_max) - 7}) {
    // A name of two-byte characters, so that a cut may fall inside one.
    std::string name = std::string(length % 2, 'a');
    while (name.size() < length) name += "\xc3\xa9";
    std::ofstream(path(name)) << "image";
    auto [side, text] = encode(path(name));
    ASSERT_TRUE(side.ok()) << length << ": " << side.error().message;
    EXPECT_EQ(read_file(path(name + "_base64")), "aW1hZ2U=\n");
    EXPECT_EQ(text, "aW1hZ2U=\n");
    fs::remove(path(name));
    fs::remove(path(name + "_base64"));
    EXPECT_TRUE(fs::is_empty(dir_)) << "a temporary file is left";
  }
}

// A temporary name that a path too long for the system (past PATH_MAX,
// the side file's own name still within it) makes too long, even with its
// name cut to the folder's limit, fails the encoding as too long.
TEST_F(GetBase64, APathTooLongForTheTemporaryNameFailsAsTooLong) {
  std::string folder = dir_.string();
  while (folder.size() + 201 < PATH_MAX - 100) folder += "/" + std::string(200, 'd');
  fs::create_directories(folder);
  // The image's path 12 bytes short of PATH_MAX; its side file's 5; the
  // temporary name's 2 past it.
  const std::string image = folder + "/" + std::string(PATH_MAX - 12 - folder.size() - 1, 'i');
  std::ofstream(image) << "image";
  ASSERT_TRUE(fs::exists(image));
  auto [side, text] = encode(image);
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
  const std::string too_long = std::string(": ") + std::strerror(ENAMETOOLONG);
  EXPECT_TRUE(side.error().message.ends_with(too_long)) << side.error().message;
  EXPECT_FALSE(fs::exists(image + "_base64"));
}

// An old side file goes from its name as soon as the tool starts, before
// anything asks for the text (a run asks once its token has come), and the
// name stays empty while the tool writes; it is removed when asked (a run
// asks once the body has gone), or else when the job ends, whether the new
// text came or not.
TEST_F(GetBase64, AnOldSideFileGoesAsTheToolStarts) {
  std::ofstream(path("cat.jpg")) << "image";
  for (const bool whole : {false, true}) {
    std::ofstream(path("cat.jpg_base64")) << "an old text";
    use_tool(whole ? "#!/bin/sh\nprintf aW1hZ2U=\n" : "#!/bin/sh\nprintf partial\nexec sleep 30\n");
    {
      auto job = getbase64(path("cat.jpg"), std::chrono::seconds(30));
      restore_path();
      ASSERT_TRUE(job.ok()) << job.error().message;
      EXPECT_FALSE(fs::exists(path("cat.jpg_base64"))) << whole;
      EXPECT_EQ(files_beside("cat.jpg_base64."), 2u) << "the tool's file and the old one, aside";
      if (whole) {
        ASSERT_TRUE(job->length([](std::string_view) {}).ok());
        EXPECT_EQ(read_file(path("cat.jpg_base64")), "aW1hZ2U=");
        EXPECT_EQ(files_beside("cat.jpg_base64."), 1u) << "the old text, until it is dropped";
        job->drop_old_text();
        EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
      }
    }
    EXPECT_EQ(files_beside("cat.jpg_base64."), 0u) << whole;
    EXPECT_EQ(fs::exists(path("cat.jpg_base64")), whole);
  }
}

// A body read from a growing text gives what the tool has written at once,
// however much room the read has: the rest may come only after the server
// has answered what it got (here the tool waits for a file the test makes
// after the read).
TEST_F(GetBase64, AGrowingBodyGivesWhatThereIsWithoutFillingTheRoom) {
  std::ofstream(path("cat.jpg")) << std::string(100000, 'x');
  use_tool("#!/bin/sh\nPATH=${PATH#*:}\nbase64 \"$1\" > '" + path("text") + "'\nhead -c 77000 '" + path("text") +
           "'\nfor i in $(seq 1000); do [ -e '" + path("go") + "' ] && break; sleep 0.01; done\ntail -c +77001 '" +
           path("text") + "'\n");
  auto job = getbase64(path("cat.jpg"), std::chrono::seconds(30));
  restore_path();
  ASSERT_TRUE(job.ok()) << job.error().message;
  auto image = encoded_image(*job);
  ASSERT_TRUE(image.ok()) << image.error().message;
  auto body = BodyStream::open(*image);
  ASSERT_TRUE(body.ok()) << body.error().message;
  std::string buffer(std::size_t{1} << 20, '\0');
  const auto start = std::chrono::steady_clock::now();
  auto first = body->read(buffer.data(), buffer.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, body->size());
  std::ofstream(path("go")) << "";
  std::uint64_t total = *first;
  for (;;) {
    auto given = body->read(buffer.data(), buffer.size());
    ASSERT_TRUE(given.ok()) << given.error().message;
    if (*given == 0) break;
    total += *given;
  }
  EXPECT_EQ(total, body->size());
  EXPECT_EQ(job->state(), Base64Job::State::kWhole);
}

// Once the tool has ended and been reaped, a wait tells so again at once,
// and never signals the number it had.
TEST_F(GetBase64, AReapedToolStaysReaped) {
  std::ofstream(path("cat.jpg")) << "image";
  const UniqueFd out(::open(path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto tool = Base64Tool::start(path("cat.jpg"), out.get());
  ASSERT_TRUE(tool.ok()) << tool.error().message;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tool->wait(std::chrono::milliseconds(100)) && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(tool->reaped());
  EXPECT_TRUE(tool->wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(tool->verdict().ok());
  EXPECT_EQ(read_file(path("out")), "aW1hZ2U=\n");
}

// What a signal would undo: the tool and its file while the tool runs;
// nothing once the tool is reaped and the file has its name.
TEST_F(GetBase64, TheUndoListHoldsTheToolAndItsFileOnlyWhileTheyNeedUndoing) {
  std::ofstream(path("cat.jpg")) << "image";
  ASSERT_EQ(undo_entries(), 0);
  auto job = getbase64(path("cat.jpg"), std::chrono::seconds(30));
  ASSERT_TRUE(job.ok()) << job.error().message;
  EXPECT_EQ(undo_entries(), 2);
  auto length = job->length([](std::string_view) {});
  ASSERT_TRUE(length.ok()) << length.error().message;
  EXPECT_EQ(job->state(), Base64Job::State::kWhole);
  EXPECT_EQ(undo_entries(), 0);
}

// With the undo list full, nothing is made that a signal could not undo:
// neither the temporary file nor, one entry later, the tool.
TEST_F(GetBase64, AFullUndoListStopsTheRunBeforeItMakesAnything) {
  std::ofstream(path("cat.jpg")) << "image";
  for (const int room : {0, 1}) {
    std::vector<UndoEntry> taken;
    while (auto entry = UndoEntry::take()) taken.push_back(std::move(*entry));
    ASSERT_GE(taken.size(), 2u);
    for (int i = 0; i < room; ++i) taken.pop_back();
    auto job = getbase64(path("cat.jpg"), std::chrono::seconds(30));
    ASSERT_FALSE(job.ok()) << room;
    EXPECT_EQ(job.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(job.error().message, room == 0
                                       ? "cannot create side file " + path("cat.jpg_base64") + ": " + kUndoListFull
                                       : "cannot run base64: " + std::string(kUndoListFull));
    EXPECT_EQ(files_beside("cat.jpg_base64"), 0u) << room;
  }
  EXPECT_EQ(undo_entries(), 0);
}

// The job fails, once and for all: a later read gives the same failure at
// once, and completing it puts nothing at the side file's name.
TEST_F(GetBase64, AToolThatWritesNothingForTheTimeoutIsEnded) {
  std::ofstream(path("cat.jpg")) << "image";
  use_tool("#!/bin/sh\necho $$ > '" + path("tool.pid") + "'\nprintf partial\nexec sleep 30\n");
  {
    const auto start = std::chrono::steady_clock::now();
    auto job = getbase64(path("cat.jpg"), std::chrono::seconds(1));
    ASSERT_TRUE(job.ok()) << job.error().message;
    auto length = job->length([](std::string_view) {});
    const auto took = std::chrono::steady_clock::now() - start;
    restore_path();
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(length.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(length.error().message, "base64 wrote nothing for 1 s");
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(::kill(std::stoi(read_file(path("tool.pid"))), 0), -1);  // ended and reaped
    EXPECT_EQ(job->state(), Base64Job::State::kFailed);
    char byte;
    const auto again = std::chrono::steady_clock::now();
    auto read = job->read_at(0, &byte, 1);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "base64 wrote nothing for 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_TRUE(job->complete().ok());
  }
  EXPECT_FALSE(fs::exists(path("cat.jpg_base64")));
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
  EXPECT_EQ(undo_entries(), 0);
}

// The limit is on a silence, not on the whole: a tool that writes a little
// every half second for three seconds is never quiet for its 2 s.
TEST_F(GetBase64, AToolThatKeepsWritingIsNotQuiet) {
  std::ofstream(path("cat.jpg")) << "image";
  use_tool("#!/bin/sh\nfor i in 1 2 3 4 5 6; do printf QUJD; sleep 0.5; done\necho\n");
  auto side = encode_to_end(
      path("cat.jpg"), [](std::string_view) {}, std::chrono::seconds(2));
  restore_path();
  ASSERT_TRUE(side.ok()) << side.error().message;
  EXPECT_EQ(read_file(path("cat.jpg_base64")), "QUJDQUJDQUJDQUJDQUJDQUJD\n");
}

// Whatever the tool starts goes with it: after a stall, after its end (when
// what it left running could still write into the side file), and a tool
// that wrote nothing for an image is no encoding either.
TEST_F(GetBase64, WhatTheToolLeavesRunningIsEndedAndFailsTheEncoding) {
  std::ofstream(path("cat.jpg")) << "image";
  const std::string child = "sleep 30 & echo $! > '" + path("child.pid") + "'\n";
  struct Case {
    const char* name;
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stalled", "#!/bin/sh\n" + child + "exec sleep 30\n", "base64 wrote nothing for 1 s"},
      {"ended well", "#!/bin/sh\n" + child + "echo aW1hZ2U=\n", "base64 left a process running on " + path("cat.jpg")},
      // Out of the tool's group: back to us as its subreaper all the same.
      {"moved to a session of its own",
       "#!/bin/sh\nsetsid sh -c 'echo $$ > \"$0\"; sleep 30; echo LATE' '" + path("child.pid") +
           "' &\n"
           "while [ ! -s '" +
           path("child.pid") + "' ]; do sleep 0.01; done\nsleep 0.1\necho aW1hZ2U=\n",
       "base64 left a process running on " + path("cat.jpg")},
      {"a fast writer left behind",
       "#!/bin/sh\n(while :; do echo QUJD; done) &\necho $! > '" + path("child.pid") + "'\necho aW1hZ2U=\n",
       "base64 left a process running on " + path("cat.jpg")},
      {"wrote nothing", "#!/bin/sh\necho $$ > '" + path("child.pid") + "'\n",
       "base64 wrote nothing for image " + path("cat.jpg")},
  };
  // Under qemu-user, which keeps PR_SET_CHILD_SUBREAPER to itself, what the
  // tool leaves cannot be waited for: only a tool that wrote nothing tells.
  const bool emulated = std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr;
  for (const Case& c : cases) {
    if (emulated && std::string(c.name) != "wrote nothing") continue;
    fs::remove(path("child.pid"));
    use_tool(c.script);
    auto side = encode_to_end(
        path("cat.jpg"), [](std::string_view) {}, std::chrono::seconds(1));
    restore_path();
    ASSERT_FALSE(side.ok()) << c.name;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding) << c.name;
    EXPECT_EQ(side.error().message, c.message) << c.name;
    const pid_t pid = std::stoi(read_file(path("child.pid")));
    EXPECT_EQ(::kill(pid, 0), -1) << c.name << ": ended and reaped";
    EXPECT_FALSE(fs::exists(path("cat.jpg_base64"))) << c.name;
    EXPECT_EQ(files_beside("cat.jpg_base64."), 0u) << c.name;
  }
}

// What the tool started and what ended before it, by a signal of its own or
// by exiting, left nothing running: the encoding stands. (Not reaped by the
// tool, they come back to us as its subreaper.)
TEST_F(GetBase64, WhatTheToolStartedAndEndedBeforeItIsNoProcessLeftRunning) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "qemu-user keeps the subreaper to itself";
  std::ofstream(path("cat.jpg")) << "image";
  for (const std::string helper :
       {"sh -c 'sleep 0.1; kill -TERM $$'", "setsid sh -c 'sleep 0.1; kill -TERM $$'", "sh -c 'sleep 0.1; exit 4'"}) {
    // (The tool becomes perl, which reaps nothing, before the helper ends.)
    use_tool("#!/bin/sh\n" + helper + " &\nexec perl -e 'select(undef, undef, undef, 0.3); print qq(aW1hZ2U=\\n)'\n");
    auto side = encode(path("cat.jpg")).first;
    restore_path();
    ASSERT_TRUE(side.ok()) << helper << ": " << side.error().message;
    EXPECT_EQ(read_file(path("cat.jpg_base64")), "aW1hZ2U=\n") << helper;
  }
}

// The tool's failures name the image with control bytes shown as '?'.
TEST_F(GetBase64, FailuresNameTheImagePrintably) {
  std::ofstream(path("c\x1bt.jpg")) << "image";
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\nexit 3\n", "base64 failed on " + path("c?t.jpg") + " (exit status 3)"},
      {"#!/bin/sh\nexit 0\n", "base64 wrote nothing for image " + path("c?t.jpg")},
      {"#!/bin/sh\nsleep 30 &\necho aW1hZ2U=\n", "base64 left a process running on " + path("c?t.jpg")},
  };
  // (Under qemu-user what the tool leaves cannot be waited for.)
  const bool emulated = std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr;
  for (const Case& c : cases) {
    if (emulated && c.message.starts_with("base64 left")) continue;
    use_tool(c.script);
    auto side = encode(path("c\x1bt.jpg")).first;
    restore_path();
    ASSERT_FALSE(side.ok()) << c.message;
    EXPECT_EQ(side.error().message, c.message);
  }
}

// What stands at the side file's name when the tool ends is replaced, but
// a folder that came there meanwhile is not: the encoding fails.
TEST_F(GetBase64, AFolderThatTakesTheSideFilesNameMeanwhileFailsTheEncoding) {
  std::ofstream(path("cat.jpg")) << "image";
  use_tool("#!/bin/sh\nmkdir '" + path("cat.jpg_base64") + "' && touch '" + path("cat.jpg_base64/x") +
           "' && echo aW1hZ2U=\n");
  auto side = encode(path("cat.jpg")).first;
  restore_path();
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().message.rfind("cannot create side file " + path("cat.jpg_base64") + ": ", 0), 0u)
      << side.error().message;
  EXPECT_TRUE(fs::is_directory(path("cat.jpg_base64")));
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
}

// While the tool is quiet, the wait sleeps: no wake-up every millisecond.
TEST_F(GetBase64, AQuietToolCostsFewWakeUps) {
  std::ofstream(path("cat.jpg")) << "image";
  use_tool("#!/bin/sh\nsleep 2\nexec \"$(dirname \"$0\")/../real\" \"$@\"\n");
  fs::create_symlink("/usr/bin/base64", dir_ / "real");
  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto [side, text] = encode(path("cat.jpg"));
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);
  restore_path();
  ASSERT_TRUE(side.ok()) << side.error().message;
  EXPECT_EQ(text, "aW1hZ2U=\n");
  const long wake_ups = after.ru_nvcsw - before.ru_nvcsw;
  std::printf("%ld wake-ups while the tool was quiet for 2 s\n", wake_ups);
  EXPECT_LT(wake_ups, 100);
  // Nor does it spin: a look with no wait would burn the quiet seconds.
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace faceattr
