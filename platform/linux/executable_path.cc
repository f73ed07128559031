// The running program's own path, as Linux tells it (/proc).
#include <limits.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/process.h"

namespace kelvora::platform {

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(LastSystemError("readlink", "/proc/self/exe"));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace kelvora::platform
