#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/posix/io.h"
#include "platform/process.h"

namespace kelvora::platform {

std::string InstanceLockName(std::string_view key);

namespace {

std::string lockPath(std::string_view key) {
  std::string dir;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    struct stat st {};
    if (::stat(r, &st) == 0 && S_ISDIR(st.st_mode)) dir = r;
  }
  if (dir.empty()) dir = TempDir();
  return dir + "/" + InstanceLockName(key) + ".lock";
}

std::int64_t readPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

// Descriptors of the locks this process holds, open until it ends.
struct Held {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> fds;
};
Held& held() {
  static Held* h = new Held;  // outlives every task; never torn down
  return *h;
}

// Opens the lock file (never through a link planted at its name).
Result<int> openLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LastSystemError("open", path));
  return fd;
}

}  // namespace

Result<LockState> TakeInstanceLock(std::string_view key) {
  const std::string path = lockPath(key);
  Held& h = held();
  std::lock_guard lock(h.mu);
  for (const auto& [p, fd] : h.fds) {
    if (p == path) return LockState{};
  }
  auto fd = openLock(path);
  if (!fd) return std::unexpected(fd.error());
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    LockState s{true, readPid(*fd)};
    ::close(*fd);
    if (code == EWOULDBLOCK) return s;
    return std::unexpected(SystemError("lock", path, code));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(*fd, 0) != 0 || WriteAll(*fd, pid) != pid.size()) {
    Error e = LastSystemError("write", path);
    ::close(*fd);
    return std::unexpected(e);
  }
  h.fds.emplace_back(path, *fd);
  return LockState{};
}

Result<LockState> InstanceLockHolder(std::string_view key) {
  const std::string path = lockPath(key);
  {
    Held& h = held();
    std::lock_guard lock(h.mu);
    for (const auto& [p, fd] : h.fds) {
      if (p == path) return LockState{true, ::getpid()};
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LockState{};
    return std::unexpected(LastSystemError("open", path));
  }
  LockState s;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(SystemError("lock", path, code));
    }
    s = {true, readPid(fd)};
  }
  ::close(fd);
  return s;
}

std::string CanonicalPath(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(std::filesystem::path(path), ec), ec);
  if (ec) return std::string(path);
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace kelvora::platform
