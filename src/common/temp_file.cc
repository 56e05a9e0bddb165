#include "common/temp_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/open_files.h"
#include "common/paths.h"
#include "common/signals.h"
#include "common/text.h"

namespace faceattr {
namespace {

// The longest file name the folder of `path` takes.
std::size_t name_max(const std::string& path) {
  const std::string folder = folder_of(path);
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// "TARGET.XXXXXX", with TARGET's own name cut short where the suffix would
// make it too long for its folder. A side file's name that fits ends in
// "_base64", so the cut falls there, never inside a character of the
// image's name.
std::string temp_pattern(const std::string& target) {
  constexpr std::string_view kSuffix = ".XXXXXX";
  const auto slash = target.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t room = name_max(target);
  std::size_t keep = target.size() - name_at;
  if (keep + kSuffix.size() > room) keep = room > kSuffix.size() ? room - kSuffix.size() : 0;
  return target.substr(0, name_at + keep) + std::string(kSuffix);
}

}  // namespace

Expected<TempFile> TempFile::create(const std::string& target, const std::string& what, ExitStatus status) {
  const auto refused = [&](const std::string& why) {
    return fail(status, "cannot create " + what + " " + shown_path(target) + ": " + why);
  };
  auto undo = UndoEntry::take();
  if (!undo) return refused(kUndoListFull);
  auto pattern = std::make_unique<std::string>(temp_pattern(target));
  SignalsHeld held;
  // (The program starts with its standard descriptors open, so this is
  // none of them, which the tool's standard output is set from.)
  UniqueFd fd(::mkostemp(pattern->data(), O_CLOEXEC));
  if (!fd.valid() && files_ran_out(errno)) return files_ran_out_failure(errno);
  if (!fd.valid()) return refused(std::strerror(errno));
  undo->track_file(pattern->c_str());
  return TempFile(target, what, status, std::move(pattern), std::move(fd), std::move(*undo));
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

bool TempFile::take_target() {
  // Onto a name where nothing stands: a rename over a file makes ext4 write
  // the renamed file's data out first, and the target may not be on the
  // disk yet.
  ::unlink(path_->c_str());  // the empty file the name was made with
  return ::rename(target_.c_str(), path_->c_str()) == 0;
}

Expected<Done> TempFile::rename_over_target() {
  SignalsHeld held;
  // A rename over an existing file makes ext4 (Linux's usual file system,
  // and Android's) write the new file's data out first, which costs about
  // as much as the encoding. Removed first, the name is absent for an
  // instant, but never holds a partial file.
  if (::unlink(target_.c_str()) != 0 && errno != ENOENT) return failure(std::strerror(errno));
  if (::rename(path_->c_str(), target_.c_str()) != 0) return failure(std::strerror(errno));
  // From here the name is the side file's: a signal must not remove it.
  undo_.reset();
  renamed_ = true;
  return Done{};
}

}  // namespace faceattr
