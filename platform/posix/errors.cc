/*
 * Turns errno values into Error objects with a portable kind and a readable text. The "Last" forms
 * read errno at the moment of the call, so they must come before any other call that could change
 * it.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvora::platform {

namespace {
ErrorKind kindOf(int code) {
  switch (code) {
    case ENOENT:
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at that path
    // either.
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::Exists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::NoSpace;
    case ENAMETOOLONG:
    case EILSEQ:
      return ErrorKind::BadName;
    case ETXTBSY:
      return ErrorKind::InUse;
    default:
      return ErrorKind::Other;
  }
}
}  // namespace

// The text reads like "open /a/b: No such file or directory"; an empty path leaves out its space
// too, as in "write: ...".
Error SystemError(std::string_view op, std::string_view path, int code) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 64);
  msg.append(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(std::strerror(code));
  return Error::Plain(kindOf(code), "SystemError", std::move(msg));
}

Error LastSystemError(std::string_view op, std::string_view path) { return SystemError(op, path, errno); }

// Sockets report through errno on POSIX, so no separate source of codes is needed.
Error LastSocketError(std::string_view op, std::string_view path) { return LastSystemError(op, path); }

Error NotFoundError(std::string_view op, std::string_view path) { return SystemError(op, path, ENOENT); }

}  // namespace kelvora::platform
