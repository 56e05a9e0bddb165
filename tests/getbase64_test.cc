#include "encoding/getbase64.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/detect_body.h"
#include "support/files.h"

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
    auto side = getbase64(image, [&](std::string_view block) { text.append(block); });
    return {std::move(side), text};
  }

  // How many files in the folder begin with `prefix`.
  std::size_t files_beside(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) count += entry.path().filename().string().starts_with(prefix);
    return count;
  }

  testfiles::TempDir temp_{"faceattr-b64"};
  const fs::path dir_ = temp_.path();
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
  // The body streamed from the file equals the one built from its text,
  // whatever the size of the pieces asked for, and again after a rewind.
  auto body = BodyStream::open(*side, escaped_length(text));
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(body->size(), detect_body(text).size());
  for (std::size_t piece : {std::size_t{1} << 16, std::size_t{7}, std::size_t{1} << 20}) {
    body->rewind();
    std::string streamed;
    std::string buffer(piece, '\0');
    for (;;) {
      auto given = body->read(buffer.data(), buffer.size());
      ASSERT_TRUE(given.ok()) << given.error().message;
      if (*given == 0) break;
      streamed.append(buffer, 0, *given);
    }
    EXPECT_EQ(streamed, detect_body(text).view()) << piece;
  }
}

TEST_F(GetBase64, RefusesWhatIsNoReadableImageAndAnythingButAFileAtTheSideFilesName) {
  std::ofstream(path("cat.jpg")) << "image";
  fs::create_directory(path("dir.jpg"));
  ASSERT_EQ(::mkfifo(path("pipe.jpg").c_str(), 0600), 0);
  std::ofstream(path("a.jpg")) << "image";
  fs::create_directory(path("a.jpg_base64"));
  std::ofstream(path("b.jpg")) << "image";
  ASSERT_EQ(::mkfifo(path("b.jpg_base64").c_str(), 0600), 0);
  struct Case {
    std::string image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {path("none.jpg"), "faceattr: cannot read image " + path("none.jpg") + ": No such file or directory"},
      {path("none/cat.jpg"), "faceattr: cannot read image " + path("none/cat.jpg") + ": No such file or directory"},
      {"", "faceattr: cannot read image : No such file or directory"},
      {path("dir.jpg"), "faceattr: cannot read image " + path("dir.jpg") + ": it is a directory"},
      // Opened without blocking: a FIFO or a device must not stall the run.
      {path("pipe.jpg"), "faceattr: cannot read image " + path("pipe.jpg") + ": it is not a regular file"},
      {"/dev/zero", "faceattr: cannot read image /dev/zero: it is not a regular file"},
      {path("a.jpg"), "faceattr: cannot create side file " + path("a.jpg_base64") + ": Is a directory"},
      {path("b.jpg"), "faceattr: cannot create side file " + path("b.jpg_base64") + ": it is not a regular file"},
  };
  for (const Case& c : cases) {
    auto side = encode(c.image).first;
    ASSERT_FALSE(side.ok()) << c.image;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(side.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(path("cat.jpg_base64")));
  EXPECT_EQ(files_beside("a.jpg_base64."), 0u);
  EXPECT_EQ(files_beside("b.jpg_base64."), 0u);
}

TEST_F(GetBase64, ReplacesAFileLinkedAtTheSideFilesNameWithoutWritingThroughIt) {
  std::ofstream(path("cat.jpg"), std::ios::binary) << "image bytes";
  std::ofstream(path("notes.txt")) << "my notes";
  fs::create_hard_link(path("cat.jpg"), path("cat.jpg_base64"));
  fs::create_hard_link(path("notes.txt"), path("dog.jpg_base64"));
  fs::copy_file(path("cat.jpg"), path("dog.jpg"));
  for (const char* image : {"cat.jpg", "dog.jpg"}) {
    auto [side, text] = encode(path(image));
    ASSERT_TRUE(side.ok()) << side.error().message;
    EXPECT_EQ(text, "aW1hZ2UgYnl0ZXM=\n");
    EXPECT_EQ(read_file(path(image) + "_base64"), "aW1hZ2UgYnl0ZXM=\n");
  }
  EXPECT_EQ(read_file(path("cat.jpg")), "image bytes");
  EXPECT_EQ(read_file(path("notes.txt")), "my notes");
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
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
    ::umask(saved);
    ASSERT_TRUE(side.ok()) << side.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(side->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.side) << std::oct << c.image << " " << c.umask;
  }
}

TEST_F(GetBase64, AJobEndedEarlyEndsItsToolAndLeavesNothing) {
  std::ofstream(path("cat.jpg")) << "image";
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "base64") << "#!/bin/sh\necho $$ > '" << path("tool.pid") << "'\nprintf partial\nexec sleep 30\n";
  fs::permissions(bin / "base64", fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  setenv("PATH", bin.c_str(), 1);
  {
    auto job = Base64Job::start(path("cat.jpg"));
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(job.ok()) << job.error().message;
    while (read_file(path("tool.pid")).empty()) ::usleep(10000);
  }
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
  EXPECT_EQ(side.error().message, "faceattr: cannot create side file " + path("cat.jpg_base64") +
                                      ": it is a symbolic link");
  EXPECT_EQ(read_file(path("precious")), "keep me");
}

TEST_F(GetBase64, ReportsAToolThatCannotStartOrFails) {
  std::ofstream(path("cat.jpg")) << "image";
  const std::string saved = std::getenv("PATH");
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "base64") << "#!/bin/sh\nprintf 'partial'\nkill -9 $$\n";
  fs::permissions(bin / "base64", fs::perms::owner_all);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir_ / "empty").string(), "faceattr: cannot run base64: "},
      {bin.string(), "faceattr: base64 was ended by signal 9 on " + path("cat.jpg")},
  };
  for (const auto& [search_path, message] : cases) {
    setenv("PATH", search_path.c_str(), 1);
    auto side = encode(path("cat.jpg")).first;
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(side.ok()) << search_path;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(side.error().message.rfind(message, 0), 0u) << side.error().message;
  }
  // The partial output never reaches the side file's name.
  EXPECT_FALSE(fs::exists(path("cat.jpg_base64")));
  EXPECT_EQ(files_beside("cat.jpg_base64."), 0u);
}

}  // namespace
}  // namespace faceattr
