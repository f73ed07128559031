#include "platform/process.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "platform/errors.h"

namespace kelvora::platform {

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(LastSystemError("readlink", "/proc/self/exe"));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace kelvora::platform
