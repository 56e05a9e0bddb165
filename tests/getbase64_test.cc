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
  std::string contents(const SideFile& side) const {
    std::string text;
    auto read = read_side_file(side, [&](std::string_view block) { text.append(block); });
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(*read, text.size());
    return text;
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
  auto side = getbase64(path("big.jpg"));
  ASSERT_TRUE(side.ok()) << side.error().message;
  EXPECT_EQ(side->path, path("big.jpg_base64"));
  const std::string text = contents(*side);
  EXPECT_EQ(text, read_file(side->path));
  EXPECT_EQ(text.size(), 400000 + 400000 / 76 + 1);
  EXPECT_EQ(text.substr(0, 4), "////");
  EXPECT_EQ(text.back(), '\n');
  // The body built from the file equals the one built from its text.
  auto body = detect_body(*side);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->view(), detect_body(text).view());
}

TEST_F(GetBase64, FailsWhereTheSideFileCannotBeMade) {
  fs::create_directory(path("dir.jpg_base64"));
  auto into_directory = getbase64(path("dir.jpg"));
  ASSERT_FALSE(into_directory.ok());
  EXPECT_EQ(into_directory.error().status, ExitStatus::kEncoding);
  EXPECT_EQ(into_directory.error().message,
            "faceattr: cannot create side file " + path("dir.jpg_base64") + ": Is a directory");

  auto no_folder = getbase64(path("none/cat.jpg"));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message,
            "faceattr: cannot create side file " + path("none/cat.jpg_base64") + ": No such file or directory");
}

TEST_F(GetBase64, NeverFollowsASymbolicLinkAtTheSideFilesName) {
  std::ofstream(path("precious")) << "keep me";
  std::ofstream(path("cat.jpg")) << "image";
  fs::create_symlink(path("precious"), path("cat.jpg_base64"));
  auto side = getbase64(path("cat.jpg"));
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
    auto side = getbase64(path("cat.jpg"));
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(side.ok()) << search_path;
    EXPECT_EQ(side.error().status, ExitStatus::kEncoding);
    EXPECT_EQ(side.error().message.rfind(message, 0), 0u) << side.error().message;
  }
}

}  // namespace
}  // namespace faceattr
