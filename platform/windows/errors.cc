/*
 * Turns Windows and Winsock error codes into Error values. The numeric code picks the kind, while
 * the system's own text goes into the message, so the kind does not depend on the display
 * language. The other public functions here differ in where the code comes from and all end in
 * SystemError.
 */
#include "platform/errors.h"

#include <string>

#include <winsock2.h>

#include "platform/windows/wincompat.h"

namespace kelvora::platform {

namespace {
ErrorKind kindOf(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_DEV_TYPE:  // a move onto a device's name (CONOUT$.xml)
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::BadName;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return ErrorKind::PermissionDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::InUse;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::NoSpace;
    default:
      return ErrorKind::Other;
  }
}
}  // namespace

Error SystemError(std::string_view op, std::string_view path, int code) {
  wchar_t* raw = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // The system allocates the text, so it must go back through LocalFree. If no text is found, raw
  // stays null and the message shows the number instead, as in "error 1234".
  const Owned<wchar_t, LocalFree> buf(raw);
  std::string text = buf ? Narrow(buf.get()) : "error " + std::to_string(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg.append(path);
  }
  msg += ": ";
  msg += text;
  return Error::Plain(kindOf(code), "SystemError", std::move(msg));
}

// Call this straight after the failing call, since a later system call may overwrite the code.
Error LastSystemError(std::string_view op, std::string_view path) {
  return SystemError(op, path, static_cast<int>(GetLastError()));
}

Error LastSocketError(std::string_view op, std::string_view path) { return SystemError(op, path, WSAGetLastError()); }

Error NotFoundError(std::string_view op, std::string_view path) { return SystemError(op, path, ERROR_FILE_NOT_FOUND); }

}  // namespace kelvora::platform
