// The checks made before the tool starts: the image is a file that may be
// read, and its side file's name is free for it or holds a side file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/status.h"

namespace faceattr {

// What the image is, once it is known to be a regular file we may read:
// its permission bits, which file it is, and its size (0 where the file
// system gives none).
struct Image {
  mode_t mode;
  dev_t device;
  ino_t inode;
  std::uint64_t size;
};

// Checks that `path` is a readable regular file that is not empty. Opened
// without blocking, so that a FIFO cannot stall the run.
Expected<Image> check_image(const std::string& path);

// Only a regular file, or nothing, may stand at the side file's name
// `side_path`, never the image itself, and not among the devices; gives
// whether a file stands there now.
Expected<bool> check_side_file_name(const std::string& side_path, const Image& image);

}  // namespace faceattr
