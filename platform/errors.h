// Turns operating-system error codes into error values, in one place: no
// other package writes a system's error text itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::platform {

// A plain error of kind "SystemError" with the message
// "<op> <path>: <system text>", as platform failures come back.
Error SystemError(std::string_view op, std::string_view path, int code);
// The same for the calling thread's last error (errno on POSIX).
Error LastSystemError(std::string_view op, std::string_view path);
// The same for the calling thread's last socket error (WSAGetLastError on
// Windows, errno elsewhere).
Error LastSocketError(std::string_view op, std::string_view path);
// "<op> <path>: " and the system's own text for a missing file.
Error NotFoundError(std::string_view op, std::string_view path);
// "create <path>: the name is taken", an error for which IsExists is true.
inline Error NameTakenError(const std::string& path) {
  return Error::Plain(ErrorKind::Exists, "FileExists", "create " + path + ": the name is taken");
}

}  // namespace kelvora::platform
