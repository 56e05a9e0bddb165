#include "common/temp_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "common/open_files.h"
#include "common/paths.h"
#include "common/signals.h"
#include "common/text.h"

namespace faceattr {
namespace {

constexpr std::string_view kSuffix = ".XXXXXX";

// The longest file name the folder of `path` takes.
std::size_t name_max(const std::string& path) {
  const std::string folder = folder_of(path);
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// "TARGET.XXXXXX", with TARGET's own name cut short where `fit` and the
// suffix would make it too long for its folder (asked only once a name has
// proved too long: it costs a call of its own). A side file's name that
// fits ends in "_base64", so the cut falls there, never inside a character
// of the image's name.
std::string temp_pattern(const std::string& target, bool fit) {
  const auto slash = target.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::size_t keep = target.size() - name_at;
  if (fit) {
    const std::size_t room = name_max(target);
    if (keep + kSuffix.size() > room) keep = room > kSuffix.size() ? room - kSuffix.size() : 0;
  }
  return target.substr(0, name_at + keep) + std::string(kSuffix);
}

// The pattern's last six characters made anew, at random: letters and
// digits, as mkstemp's.
void fill_pattern(std::string& pattern) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (std::size_t at = pattern.size() - 6; at < pattern.size(); ++at) pattern[at] = kLetters[pick(random)];
}

// Makes a name on `pattern` with `make` (0, or an errno), trying new names
// while one is taken, and the cut pattern once a name proves too long.
int on_new_name(const std::string& target, std::string& pattern, const std::function<int(const char*)>& make) {
  bool fit = false;
  pattern = temp_pattern(target, fit);
  for (int tries = 0; tries < 100; ++tries) {
    fill_pattern(pattern);
    const int err = make(pattern.c_str());
    if (err == ENAMETOOLONG && !fit) {
      fit = true;
      pattern = temp_pattern(target, fit);
    } else if (err != EEXIST) {
      return err;
    }
  }
  return EEXIST;
}

// Moves `from` onto `to`, where nothing may stand (0, or an errno): a
// rename over a file makes ext4 write the renamed file's data out first,
// and `from` may not be on the disk yet. Where the file system (or the C
// library) has no rename that refuses to replace, a second name made and
// the first removed do the same; a real failure fails both alike.
int move_onto_free_name(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
#endif
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

}  // namespace

Expected<TempFile> TempFile::create(const std::string& target, const std::string& what, ExitStatus status,
                                    mode_t mode) {
  const auto refused = [&](const std::string& why) {
    return fail(status, "cannot create " + what + " " + shown_path(target) + ": " + why);
  };
  auto undo = UndoEntry::take();
  if (!undo) return refused(kUndoListFull);
  auto pattern = std::make_unique<std::string>();
  SignalsHeld held;
  // (The program starts with its standard descriptors open, so this is
  // none of them, which the tool's standard output is set from.)
  UniqueFd fd;
  const int err = on_new_name(target, *pattern, [&](const char* name) {
    fd = UniqueFd(::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode));
    return fd.valid() ? 0 : errno;
  });
  if (err != 0 && files_ran_out(err)) return files_ran_out_failure(err);
  if (err != 0) return refused(std::strerror(err));
  undo->track_file(pattern->c_str());
  return TempFile(target, what, status, std::move(pattern), std::move(fd), std::move(*undo));
}

std::optional<TempFile> TempFile::take(const std::string& target, const std::string& what, ExitStatus status) {
  auto undo = UndoEntry::take();
  if (!undo) return std::nullopt;
  auto pattern = std::make_unique<std::string>();
  SignalsHeld held;
  if (on_new_name(target, *pattern, [&](const char* name) { return move_onto_free_name(target.c_str(), name); }) != 0) {
    return std::nullopt;
  }
  undo->track_file(pattern->c_str());
  return TempFile(target, what, status, std::move(pattern), UniqueFd(), std::move(*undo));
}

Failure TempFile::failure(const std::string& why) const {
  return fail(status_, "cannot create " + what_ + " " + shown_path(target_) + ": " + why);
}

TempFile::~TempFile() {
  if (!path_ || renamed_) return;
  SignalsHeld held;
  undo_.reset();
  ::unlink(path_->c_str());
}

Expected<Done> TempFile::rename_over_target(bool cleared) {
  SignalsHeld held;
  // A rename over an existing file makes ext4 (Linux's usual file system,
  // and Android's) write the new file's data out first, which costs about
  // as much as the encoding. Removed first, the name is absent for an
  // instant, but never holds a partial file.
  if (!cleared && ::unlink(target_.c_str()) != 0 && errno != ENOENT) return failure(std::strerror(errno));
  if (::rename(path_->c_str(), target_.c_str()) != 0) return failure(std::strerror(errno));
  // From here the name is the side file's: a signal must not remove it.
  undo_.reset();
  renamed_ = true;
  return Done{};
}

}  // namespace faceattr
