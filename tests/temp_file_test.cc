// Temporary files: named beside their target, removed with their owner.
#include "common/temp_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/undo.h"
#include "support/files.h"

// While set, renameat2 answers a rename that may not replace as a file
// system without that rename does; while positive, that many such renames
// find their new name taken (a file made there just before).
std::atomic<bool> g_rename_cannot_refuse{false};
std::atomic<int> g_names_taken{0};

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
  if (g_rename_cannot_refuse && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & RENAME_NOREPLACE) != 0 && g_names_taken > 0) {
    --g_names_taken;
    ::close(::open(to, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(from_folder, from, to_folder, to, flags);
}

namespace faceattr {
namespace {

namespace fs = std::filesystem;

// A temporary's name is its target's with six random characters after a
// dot, cut short where the folder's longest name would be passed, always
// in the target's own folder.
TEST(TempFile, IsNamedBesideItsTargetAndFitsTheFolder) {
  testfiles::TempDir temp("faceattr-temp");
  const std::string folder = temp.path().string();
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 20);
  struct Case {
    std::string name;
    std::string kept;  // the part of the name the temporary keeps
  };
  const std::string full(static_cast<std::size_t>(longest) - 7, 'a');
  const std::string over(static_cast<std::size_t>(longest), 'b');
  const std::vector<Case> cases = {
      {"photo.jpg_base64", "photo.jpg_base64"},
      {full, full},
      {full + "c", full},
      {over, over.substr(0, over.size() - 7)},
  };
  for (const Case& c : cases) {
    auto file = TempFile::create(folder + "/" + c.name, "side file", ExitStatus::kEncoding);
    ASSERT_TRUE(file.ok()) << c.name.size() << ": " << file.error().message;
    EXPECT_TRUE(std::regex_match(file->path(), std::regex(std::regex_replace(folder, std::regex("[.]"), "\\.") + "/" +
                                                          c.kept + "\\.[A-Za-z0-9]{6}")))
        << c.name.size() << ": " << file->path();
    EXPECT_TRUE(fs::exists(file->path()));
  }
  // A name with no folder is made in the working folder.
  const fs::path here = fs::current_path();
  fs::current_path(folder);
  {
    auto file = TempFile::create("bare", "side file", ExitStatus::kEncoding);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(std::regex_match(file->path(), std::regex("bare\\.[A-Za-z0-9]{6}"))) << file->path();
  }
  fs::current_path(here);
  // Whatever was made is removed with its owner.
  EXPECT_TRUE(fs::is_empty(folder));
}

// Its failures name the target with control bytes shown as '?', both when
// it cannot be made and when it cannot take the target's place.
TEST(TempFile, FailuresNameTheTargetPrintably) {
  testfiles::TempDir temp("faceattr-temp");
  const fs::path folder = temp.path() / "a\x1b[2Jb\nc";
  fs::create_directory(folder);
  const std::string shown = (temp.path() / "a?[2Jb?c").string();
  auto nowhere = TempFile::create((folder / "missing" / "x_base64").string(), "side file", ExitStatus::kEncoding);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().message.rfind("cannot create side file " + shown + "/missing/x_base64: ", 0), 0u)
      << nowhere.error().message;
  // A folder at the target's name, with a file in it, cannot be replaced.
  fs::create_directories(folder / "taken_base64" / "inside");
  auto file = TempFile::create((folder / "taken_base64").string(), "side file", ExitStatus::kEncoding);
  ASSERT_TRUE(file.ok()) << file.error().message;
  const auto renamed = file->rename_over_target();
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().message.rfind("cannot create side file " + shown + "/taken_base64: ", 0), 0u)
      << renamed.error().message;
  EXPECT_EQ(renamed.error().status, ExitStatus::kEncoding);
}

// What stands at the target's name can be taken onto the temporary's own:
// the target's name is then empty, and what was there goes with the
// temporary. With nothing there, nothing is taken. The same on a file
// system whose rename cannot refuse to replace.
TEST(TempFile, TakesWhatStandsAtItsTargetAndRemovesItWithItself) {
  for (const bool cannot_refuse : {false, true}) {
    g_rename_cannot_refuse = cannot_refuse;
    testfiles::TempDir temp("faceattr-temp");
    const std::string target = (temp.path() / "photo.jpg_base64").string();
    testfiles::write_file(target, "an old text");
    std::string taken;
    {
      auto file = TempFile::take(target, "side file", ExitStatus::kEncoding);
      ASSERT_TRUE(file) << cannot_refuse;
      EXPECT_FALSE(fs::exists(target)) << cannot_refuse;
      taken = file->path();
      EXPECT_TRUE(std::regex_match(taken, std::regex(".*/photo\\.jpg_base64\\.[A-Za-z0-9]{6}"))) << taken;
      EXPECT_EQ(testfiles::read_file(taken), "an old text") << cannot_refuse;
      EXPECT_FALSE(TempFile::take(target, "side file", ExitStatus::kEncoding)) << "nothing is left to take";
    }
    EXPECT_FALSE(fs::exists(taken)) << cannot_refuse;
    EXPECT_TRUE(fs::is_empty(temp.path())) << cannot_refuse;
  }
  g_rename_cannot_refuse = false;
}

// A name found taken is passed over for another, a hundred times at most;
// what is taken aside is on the list of what a signal undoes; with that
// list full, nothing is taken.
TEST(TempFile, TakingTriesOtherNamesAndIsUndoneByASignal) {
  testfiles::TempDir temp("faceattr-temp");
  const std::string target = (temp.path() / "photo.jpg_base64").string();
  testfiles::write_file(target, "an old text");
  g_names_taken = 100;
  EXPECT_FALSE(TempFile::take(target, "side file", ExitStatus::kEncoding)) << "every name tried was taken";
  EXPECT_TRUE(fs::exists(target));
  g_names_taken = 3;
  {
    auto file = TempFile::take(target, "side file", ExitStatus::kEncoding);
    g_names_taken = 0;
    ASSERT_TRUE(file) << "three names were taken, the fourth was free";
    EXPECT_FALSE(fs::exists(target));
    undo_all_on_signal();
    EXPECT_FALSE(fs::exists(file->path())) << "a signal left what was taken aside";
  }
  testfiles::write_file(target, "an old text");
  {
    std::vector<UndoEntry> taken;
    while (auto entry = UndoEntry::take()) taken.push_back(std::move(*entry));
    EXPECT_FALSE(TempFile::take(target, "side file", ExitStatus::kEncoding));
  }
  EXPECT_EQ(testfiles::read_file(target), "an old text");
}

}  // namespace
}  // namespace faceattr
