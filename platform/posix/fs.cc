/*
 * Reads whole files into memory and replaces or creates them whole. WriteFile fills a temporary
 * file, syncs and closes it, and only then moves it onto the final name, so readers of that name
 * never meet half-written data. The order must stay: a rename before the sync could leave an empty
 * or partial file under the final name after a crash. PendingWrite covers the whole operation, so
 * a write either is refused at the start or is known to the exit code while it runs.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fault.h"
#include "platform/pending_writes.h"
#include "platform/posix/io.h"

namespace kelvora::platform {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LastSystemError("open", path));
  std::string data;
  struct stat st{};
  // If fstat fails, `st` is still all zero: no space is reserved and the read loop decides.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(SystemError("read", path, EISDIR));
  }
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which may change errno.
      Error e = LastSystemError("read", path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Meant for names where something other than a plain file may be found: the open neither waits on
// a FIFO nor follows a final link, and the type is checked on the descriptor before any read.
Result<std::string> ReadRegularFile(const std::string& path, FileStatus* atRead) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(Error::Plain("SystemError", "open " + path + ": is a link, not a file"));
    return std::unexpected(LastSystemError("open", path));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error::Plain("SystemError", "read " + path + ": not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = LastSystemError("read", path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // The status is taken again after the last read, so size and time describe the file as it was
  // then and not at the open. `atRead` stays untouched if this fails.
  if (atRead && ::fstat(fd, &st) == 0) *atRead = statusOf(st);
  ::close(fd);
  return data;
}

namespace {

// Writes all bytes; a failure (also an injected one) gives its error code.
int writeAll(int fd, std::string_view data, const std::string& path) {
  if (int code = InjectedFault(FileOp::Write, path)) {
    // As a full disk does: part of the bytes first.
    (void)!::write(fd, data.data(), data.size() / 2);
    return code;
  }
  int code = 0;
  WriteAll(fd, data, &code);
  return code;
}

// Moves `from` onto `to` only when `to` does not exist: atomically where
// the file system can (rename without replace, else a hard link), else
// with a check just before the move.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only codes meaning that the call or its flag is not supported lead to the next method; EEXIST,
  // among others, is returned at once.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return errno;
  struct stat st{};
  // lstat counts a dangling link as a taken name too.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, unsigned mode, Existing existing) {
  PendingWrite pending;
  if (!pending.admitted()) return Error::Plain("Stopping", "create " + path + ": the agent is stopping");
  std::string tmp;
  int fd = -1;
  // Another name is tried only when the last one was taken, at most 8 times; other errors end the
  // attempt, since a new name would not cure them.
  for (int i = 0; i < 8 && fd < 0; ++i) {
    tmp = TempSibling(path);
    if (int code = InjectedFault(FileOp::Create, path)) return SystemError("open", tmp, code);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return LastSystemError("open", tmp);
  }
  if (fd < 0) return LastSystemError("open", tmp);
  // Registered only after this call has created the file, so that the removal at exit cannot hit a
  // file of the same name made by someone else.
  pending.setTemp(tmp);
  // Closes the descriptor if it is still open and removes the temporary file. The code is passed
  // as a value because both calls may overwrite errno.
  auto fail = [&](const char* op, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError(op, path, code);
  };
  if (int code = writeAll(fd, data, path)) return fail("write", code);
  int code = InjectedFault(FileOp::Flush, path);
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (code) return fail("flush", code);
  code = ::close(fd) == 0 ? 0 : errno;
  // The descriptor is gone whether or not close succeeded, so it is marked as such before fail()
  // could close it a second time.
  fd = -1;
  if (code) return fail("close", code);
  code = InjectedFault(FileOp::Rename, path);
  if (code == 0) {
    if (existing == Existing::Keep) {
      code = moveNoReplace(tmp, path);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      code = errno;
    }
  }
  // With Keep a taken name is an expected outcome and gets its own error, "FileExists"; the
  // existing file is left as it was.
  if (code == EEXIST && existing == Existing::Keep) {
    ::unlink(tmp.c_str());
    return Error::Plain("FileExists", "create " + path + ": the name is taken");
  }
  if (code) return fail("rename", code);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (int code = InjectedFault(FileOp::Remove, path)) return SystemError("remove", path, code);
  if (::unlink(path.c_str()) != 0) return LastSystemError("remove", path);
  return {};
}

}  // namespace kelvora::platform
