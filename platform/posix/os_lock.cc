#include "platform/os_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"
#include "platform/posix/io.h"
#include "platform/process.h"

namespace kelvora::platform {

namespace os {
namespace {

// In a folder only this user can write (a lock in a shared folder could be
// planted, held or removed by another user), and the same one however the
// agent was started (an environment of its own must not hide a second agent).
Result<std::string> lockPath(const std::string& name, Make make = Make::Yes) {
  auto dir = PrivateFolder(PrivateUse::Locks, make);
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/" + name + ".lock";
}

// The lock file must be a plain file of this user's (never a FIFO or a
// device, which would block or do something else).
Error checkLockFile(const Handle& fd, const std::string& path) {
  struct stat st{};
  if (::fstat(static_cast<int>(fd.get()), &st) != 0) return LastSystemError("fstat", path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error::Plain(ErrorKind::PermissionDenied, "SystemError", path + ": not a lock file of this user's");
  }
  return {};
}

int fdOf(const Handle& h) { return static_cast<int>(h.get()); }

std::int64_t readPid(const Handle& fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fdOf(fd), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

}  // namespace

std::int64_t ProcessId() { return ::getpid(); }

Result<LockState> TryLock(const std::string& name, Handle& kept) {
  auto where = lockPath(name);
  if (!where) return std::unexpected(where.error());
  const std::string& path = *where;
  // Never through a link planted at the lock file's name.
  Handle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(LastSystemError("open", path));
  if (Error e = checkLockFile(fd, path)) return std::unexpected(e);
  if (::flock(fdOf(fd), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) return LockState{true, readPid(fd)};
    return std::unexpected(SystemError("lock", path, code));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fdOf(fd), 0) != 0 || platform::WriteAll(fdOf(fd), pid) != pid.size()) {
    return std::unexpected(LastSystemError("write", path));
  }
  kept = std::move(fd);
  return LockState{};
}

Result<LockState> PeekLock(const std::string& name) {
  auto where = lockPath(name, Make::No);  // a look changes nothing
  if (!where) return std::unexpected(where.error());
  const std::string& path = *where;
  Handle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return LockState{};
    return std::unexpected(LastSystemError("open", path));
  }
  if (Error e = checkLockFile(fd, path)) return std::unexpected(e);
  if (::flock(fdOf(fd), LOCK_SH | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) return std::unexpected(SystemError("lock", path, code));
    return LockState{true, readPid(fd)};
  }
  return LockState{};
}

}  // namespace os

}  // namespace kelvora::platform
