// Files for tests: a temporary folder that goes away with its owner, and
// whole-file reads and writes.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testfiles {

namespace fs = std::filesystem;

// A new folder under TMPDIR, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder from " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A base64 tool of the test's own, `script`, as `folder`/bin/base64; gives
// the folder to put first in PATH.
inline fs::path write_tool(const fs::path& folder, const std::string& script) {
  const fs::path bin = folder / "bin";
  fs::create_directories(bin);
  write_file(bin / "base64", script);
  fs::permissions(bin / "base64", fs::perms::owner_all);
  return bin;
}

// Whether `text` holds 8 bytes in a row of `secret`: what no output may.
inline bool shows_part_of(const std::string& text, const std::string& secret) {
  for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 8)) != std::string::npos) return true;
  }
  return false;
}

// Whether process `pid` still runs: it exists and is no zombie waiting for
// a parent (such as a container's first process) that never reaps it.
inline bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat.compare(state + 2, 1, "Z") != 0;
}

}  // namespace testfiles
