// A temporary file beside the file it is to become, which never leaves a
// half-written file behind: removed when its owner goes or a signal ends
// the run, unless it has been renamed over its target.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "common/undo.h"
#include "common/unique_fd.h"

namespace faceattr {

// A new file beside `target` ("TARGET.XXXXXX", close-on-exec), removed when
// its owner goes or a signal ends the run, unless it has been renamed over
// `target`.
class TempFile {
 public:
  // Failures read "cannot create `what` TARGET: why", with the
  // status `status`.
  // The name is TARGET.XXXXXX, or where that would be too long for the
  // folder, a shorter cut of TARGET's name with the same suffix.
  // It is made with `mode`, less the umask.
  static Expected<TempFile> create(const std::string& target, const std::string& what, ExitStatus status,
                                   mode_t mode = 0600);
  // What stands at `target`'s name now, moved onto a name of its own, so
  // that it goes when the temporary does (a signal included) and the
  // target's name stays empty until another's rename_over_target; nothing
  // where it cannot be moved (or nothing stands there). It has no
  // descriptor.
  static std::optional<TempFile> take(const std::string& target, const std::string& what, ExitStatus status);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return *path_; }
  // Puts this file at `target`'s name: a file or link there is removed
  // first (never written through), so the name holds either nothing, for an
  // instant, or a whole file; `cleared` where what stood there has been
  // taken aside, so that the name is empty (a file put there since is
  // replaced by the rename, again never written through). The descriptor
  // stays open.
  Expected<Done> rename_over_target(bool cleared = false);
  // Hands the descriptor on (after rename_over_target).
  UniqueFd release_fd() { return std::move(fd_); }

 private:
  TempFile(std::string target, std::string what, ExitStatus status, std::unique_ptr<const std::string> path,
           UniqueFd fd, UndoEntry undo)
      : target_(std::move(target)),
        what_(std::move(what)),
        status_(status),
        path_(std::move(path)),
        fd_(std::move(fd)),
        undo_(std::move(undo)) {}
  Failure failure(const std::string& why) const;

  std::string target_;
  std::string what_;
  ExitStatus status_;
  // On the heap, so that the text the undo list holds stays put when the
  // owner moves; it lives as long as the owner.
  std::unique_ptr<const std::string> path_;
  bool renamed_ = false;
  UniqueFd fd_;
  UndoEntry undo_;  // off the list once renamed or removed
};

}  // namespace faceattr
