// The stand-in as a process of its own, for the benchmark: prints its base
// address and CA file, then answers one command a line on standard input:
// "connections" prints how many connections it has accepted so far, "forget"
// drops the requests it has kept; end of input stops it.
#include <iostream>
#include <string>

#include "support/standin.h"

int main() {
  standin::Server server;
  std::cout << server.base_url() << "\n" << server.ca_file() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "connections") std::cout << server.connections() << std::endl;
    if (line == "forget") server.forget_requests();
  }
  return 0;
}
