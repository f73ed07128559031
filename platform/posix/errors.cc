#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvora::platform {

Error SystemError(std::string_view op, std::string_view path, int code) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 64);
  msg.append(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(std::strerror(code));
  return Error::Plain("SystemError", std::move(msg));
}

Error LastSystemError(std::string_view op, std::string_view path) {
  return SystemError(op, path, errno);
}

Error NotFoundError(std::string_view op, std::string_view path) { return SystemError(op, path, ENOENT); }

}  // namespace kelvora::platform
