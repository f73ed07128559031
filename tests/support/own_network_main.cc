// own_network <program> [args...]: runs the program in a network of its own
// (loopback only, see own_network.h). Where none can be made it runs the
// program in the machine's network, or exits 77 (skipped) when something
// already answers on the set-up's port there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstring>

#include "tests/support/own_network.h"

namespace {

bool somethingListens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_network <program> [args...]\n");
    return 2;
  }
  if (std::string err = kelvora::testing::EnterOwnNetwork(); !err.empty()) {
    // Without a network of its own the program runs in the machine's, as
    // long as nothing there answers on the set-up's port.
    std::fprintf(stderr, "own_network: no network of its own (%s)\n", err.c_str());
    if (somethingListens(12380)) {
      std::fprintf(stderr, "own_network: port 12380 is in use by another program: skipped\n");
      return 77;
    }
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "own_network: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
