// The few socket calls the program makes itself, over a socket another
// library opened (the local pages' server, the HTTP client): waiting with a
// deadline, the peer's address, the listening options, the shutdown.
// A socket is passed as the integer the system gives (an int descriptor on
// POSIX, a SOCKET on Windows).
#pragma once

#include <cstdint>
#include <string>

namespace kelvora::platform {

using SocketId = std::uintptr_t;

enum class SocketWait { Read, Write };
// Waits at most `ms` for the socket to become readable or writable; true
// when it has (an interruption is waited through).
bool WaitSocket(SocketId sock, SocketWait what, long ms);

// The address of the socket's other end (`peer`) or its own: numeric host
// and port; both left as they are when they cannot be told.
void SocketAddress(SocketId sock, bool peer, std::string& ip, int& port);

// A listening socket's bind: never beside another listener on the port
// (Windows: exclusive use; POSIX: address reuse, which binds through old
// connections' waiting time and still refuses a second listener).
void SetListenerOptions(SocketId sock);

// No more sending or receiving on the socket (before it is closed).
void ShutdownSocket(SocketId sock);

}  // namespace kelvora::platform
