// The platform's base64 tool at work on one image: its start, the watch
// kept on it while it writes, and its reaping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "common/undo.h"
#include "common/unique_fd.h"

namespace faceattr {

// The argument that makes the tool read `image_path` as a file, never as an
// option: a path beginning with '-' goes as "./-...".
std::string tool_argument(const std::string& image_path);

// The tool, started on one image with its standard output on a file, found
// along PATH (once for each value of PATH), started without a shell and with no FACEATTR_ variables in
// its environment. It is on the undo list until it is reaped.
class Base64Tool {
 public:
  static Expected<Base64Tool> start(const std::string& image_path, int output_fd);
  Base64Tool(Base64Tool&& other) noexcept;
  Base64Tool& operator=(Base64Tool&&) = delete;
  ~Base64Tool();  // a tool still running is ended and reaped

  // The tool has written: the next look comes soon.
  void wrote() { interval_ = kFirstLook; }
  // Sleeps until the tool ends, or for at most `limit` (less while it
  // writes, more once it is quiet); reaps a tool that has ended. Gives
  // whether it has been reaped.
  bool wait(std::chrono::milliseconds limit);
  bool reaped() const { return ended_.has_value(); }
  // Once reaped: success where it exited with status 0 and left nothing of
  // its own running.
  Expected<Done> verdict() const;
  // Ends and reaps a tool still running.
  void end();

 private:
  static constexpr std::chrono::milliseconds kFirstLook{1};
  static constexpr std::chrono::milliseconds kLastLook{100};

  // How it ended, and whether it left a process of its own running.
  struct End {
    int status;
    bool left_running;
  };

  Base64Tool(std::string image_path, pid_t pid, UndoEntry undo);
  void reap();

  std::string image_path_;
  pid_t pid_;       // 0 once reaped
  UndoEntry undo_;  // the tool on the undo list, until reaped
  UniqueFd pidfd_;
  std::chrono::milliseconds interval_ = kFirstLook;
  std::optional<Expected<End>> ended_;
};

}  // namespace faceattr
