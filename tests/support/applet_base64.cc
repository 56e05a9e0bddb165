// A base64 tool that, as a multi-call binary (busybox, toybox) does, is
// base64 only when started under that name: argv[0] names the program it
// runs. Under that name it runs the system's base64, found along REAL_PATH.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  std::string_view name = argc > 0 ? argv[0] : "";
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name != "base64") {
    std::fprintf(stderr, "%s: applet not found\n", argc > 0 ? argv[0] : "?");
    return 127;
  }
  if (const char* path = std::getenv("REAL_PATH")) ::setenv("PATH", path, 1);
  ::execvp("base64", argv);
  std::perror("base64");
  return 126;
}
