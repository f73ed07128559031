// own_network <program> [args...]: runs the program in a network of its own
// (loopback only, see own_network.h). Exits 77 when none can be made.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/support/own_network.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_network <program> [args...]\n");
    return 2;
  }
  if (std::string err = kelvora::testing::EnterOwnNetwork(); !err.empty()) {
    std::fprintf(stderr, "own_network: no network of its own: %s\n", err.c_str());
    return 77;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "own_network: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
