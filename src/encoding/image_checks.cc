#include "encoding/image_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/open_files.h"
#include "common/paths.h"
#include "common/releaser.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace faceattr {
namespace {

Failure encoding_error(std::string text) { return fail(ExitStatus::kEncoding, std::move(text)); }

}  // namespace

Expected<Image> check_image(const std::string& path) {
  const auto unreadable = [&](const std::string& why) {
    return encoding_error("cannot read image " + shown_path(path) + ": " + why);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() && files_ran_out(errno)) return files_ran_out_failure(errno);
  if (!fd.valid()) return unreadable(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return unreadable("it is a directory");
  if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file");
  // The service refuses an empty image; the secret need not go out to hear
  // it. (A read tells: some file systems give their files no size.)
  char first;
  ssize_t n;
  while ((n = ::pread(fd.get(), &first, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n == 0) return encoding_error("image " + shown_path(path) + " is empty");
  return Image{static_cast<mode_t>(st.st_mode & 07777), st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
}

// Only a regular file, or nothing, may stand at the side file's name, and
// never the image itself (the image a link to its own side file's name, or
// a second name of it): the encoding would replace the photo.
Expected<bool> check_side_file_name(const std::string& path, const Image& image) {
  const auto refused = [&](const std::string& why) {
    return encoding_error("cannot create side file " + shown_path(path) + ": " + why);
  };
  // An image reached through /dev (/dev/stdin, /dev/fd/3) would put its
  // side file among the devices, where root may create files.
  const std::string folder = folder_of(path);
  if (const std::unique_ptr<char, Releaser<std::free>> real(::realpath(folder.c_str(), nullptr));
      real && (std::string_view(real.get()) == "/dev" || std::string_view(real.get()).starts_with("/dev/"))) {
    return refused("its folder " + shown_path(real.get()) + " is for devices, not files");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return refused(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (S_ISDIR(st.st_mode)) return refused(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refused("it is not a regular file");
  if (st.st_dev == image.device && st.st_ino == image.inode) return refused("it is the image itself");
  return true;
}

}  // namespace faceattr
