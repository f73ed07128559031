/*
 * Waits on sockets, reads their addresses and sets options through the system calls, on
 * descriptors the caller keeps owning. No state is kept between calls.
 */
#include "platform/sockets.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kelvora::platform {

bool WaitSocket(SocketId sock, SocketWait what, long ms) {
  // The deadline is fixed once, so interruptions do not lengthen the wait: 500 ms interrupted
  // after 200 polls again for about 300.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{};
    p.fd = static_cast<int>(sock);
    p.events = what == SocketWait::Read ? POLLIN : POLLOUT;
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // An error or a hangup also makes poll return 1, so true can mean that the next read or write
    // will fail.
    return rc > 0;
  }
}

void SocketAddress(SocketId sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = static_cast<int>(sock);
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)) != 0) {
    return;
  }
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  // The numeric flags keep this from asking a name server, which could block.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

void SetListenerOptions(SocketId sock) {
  int yes = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void ShutdownSocket(SocketId sock) { ::shutdown(static_cast<int>(sock), SHUT_RDWR); }

}  // namespace kelvora::platform
