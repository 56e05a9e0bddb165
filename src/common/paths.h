// Paths as the program takes them apart.
#pragma once

#include <string>

namespace faceattr {

// The folder that holds `path`: what stands before its last '/', "/" for a
// name at the root, "." for a bare name.
inline std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace faceattr
