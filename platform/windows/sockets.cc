/*
 * Thin Winsock helpers that wait on a socket, name its ends, prepare a listener and shut a
 * connection down. None of them closes the socket.
 */
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>

namespace kelvora::platform {

// Zero or negative ms polls once without waiting; a raw negative value would wait forever. True
// can also mean an error or hang-up, which the next call on the socket reports.
bool WaitSocket(SocketId sock, SocketWait what, long ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(sock);
  p.events = what == SocketWait::Read ? POLLIN : POLLOUT;
  return WSAPoll(&p, 1, static_cast<int>(ms > 0 ? ms : 0)) > 0;
}

// On failure ip and port keep the caller's values.
void SocketAddress(SocketId sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  const SOCKET s = static_cast<SOCKET>(sock);
  if ((peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
            : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len)) != 0) {
    return;
  }
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// Must run before bind to take effect.
void SetListenerOptions(SocketId sock) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

void ShutdownSocket(SocketId sock) { ::shutdown(static_cast<SOCKET>(sock), SD_BOTH); }

}  // namespace kelvora::platform
