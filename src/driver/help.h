// The texts of --help and --version.
#pragma once

#include <string>

namespace faceattr {

// `program` is the name the program was started by.
std::string help_text(const std::string& program);
std::string version_text();

}  // namespace faceattr
