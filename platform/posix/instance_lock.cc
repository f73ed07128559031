/*
 * Lets one process at a time hold a named lock, by way of flock on a file whose name is derived
 * from the key. The lock is the kernel's and ends with the process, so a lock file left behind
 * does not block anyone. The process id inside is only information for others. Held locks are kept
 * in one list guarded by a mutex; both public calls look there first, because flock would treat a
 * second open by the same process as a rival.
 */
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
#include "platform/os_file.h"
#include "platform/posix/io.h"
#include "platform/process.h"

namespace kelvora::platform {

std::string InstanceLockName(std::string_view key);

namespace {

std::string lockPath(std::string_view key) {
  std::string dir;
  // The variable counts only if it is an absolute path to an existing folder; otherwise the
  // temporary folder is used.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    struct stat st {};
    if (::stat(r, &st) == 0 && S_ISDIR(st.st_mode)) dir = r;
  }
  if (dir.empty()) dir = TempDir();
  return dir + "/" + InstanceLockName(key) + ".lock";
}

using os::Handle;

int fdOf(const Handle& h) { return static_cast<int>(h.get()); }

// Gives 0 when the file is empty or unreadable, as it can be between a holder's lock and its
// write. One byte of the buffer stays zero to end the text for strtoll.
std::int64_t readPid(const Handle& fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fdOf(fd), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

// Descriptors of the locks this process holds, open until it ends.
struct Held {
  std::mutex mu;
  std::vector<std::pair<std::string, Handle>> fds;
};
Held& held() {
  static Held* h = new Held;  // outlives every task; never torn down
  return *h;
}

// Opens the lock file (never through a link planted at its name).
Result<Handle> openLock(const std::string& path) {
  // Not opened with O_TRUNC: that would wipe the holder's process id before it is known whether
  // the lock is free.
  Handle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(LastSystemError("open", path));
  return fd;
}

}  // namespace

Result<LockState> TakeInstanceLock(std::string_view key) {
  const std::string path = lockPath(key);
  Held& h = held();
  // Held for the whole attempt, so of two threads asking for the same key the second finds the
  // first one's entry in the list.
  std::lock_guard lock(h.mu);
  for (const auto& held : h.fds) {
    // Taking a lock that this process already holds succeeds and changes nothing.
    if (held.first == path) return LockState{};
  }
  auto fd = openLock(path);
  if (!fd) return std::unexpected(fd.error());
  if (::flock(fdOf(*fd), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    // Another process has the lock. That is a normal result with the holder's id, not an error.
    if (code == EWOULDBLOCK) return LockState{true, readPid(*fd)};
    return std::unexpected(SystemError("lock", path, code));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first so that no old digits remain: "99\n" written over "12345\n" would leave
  // "99\n45\n".
  if (::ftruncate(fdOf(*fd), 0) != 0 || WriteAll(fdOf(*fd), pid) != pid.size()) {
    return std::unexpected(LastSystemError("write", path));
  }
  // The list must keep the descriptor open, since closing it would release the lock.
  h.fds.emplace_back(path, std::move(*fd));
  return LockState{};
}

// Only asks and takes nothing for good. Unlike TakeInstanceLock, it reports a lock held by this
// process as held, with its own id.
Result<LockState> InstanceLockHolder(std::string_view key) {
  const std::string path = lockPath(key);
  {
    Held& h = held();
    std::lock_guard lock(h.mu);
    for (const auto& held : h.fds) {
      if (held.first == path) return LockState{true, ::getpid()};
    }
  }
  Handle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Without a lock file nobody can be holding the lock, and asking does not create one.
    if (errno == ENOENT) return LockState{};
    return std::unexpected(LastSystemError("open", path));
  }
  // A shared lock is refused only while someone holds the exclusive one, so two processes asking
  // at once do not take each other for the holder.
  if (::flock(fdOf(fd), LOCK_SH | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) return std::unexpected(SystemError("lock", path, code));
    return LockState{true, readPid(fd)};
  }
  return LockState{};
}

std::string CanonicalPath(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(std::filesystem::path(path), ec), ec);
  // If the path cannot be resolved it is returned as given, so callers get a usable text in either
  // case.
  if (ec) return std::string(path);
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace kelvora::platform
