#include "platform/process.h"

#include <spawn.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "platform/errors.h"

extern char** environ;

namespace kelvora::platform {

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(LastSystemError("readlink", "/proc/self/exe"));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Error StartProcess(const std::string& path) {
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return SystemError("start", path, rc);
  return {};
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace kelvora::platform
