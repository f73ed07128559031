/*
 * Carries out single file operations on open handles and paths, as steps from which a durable
 * write can be put together: create, write, sync, move, then sync the folder. Many of them first
 * ask InjectedFault for an error code and, if one is given, report it in place of the real result.
 * Failures come back as Error values naming the operation and path. A taken name has an error of
 * its own, so that a caller can tell it from other failures.
 */
#include "platform/file_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/fault.h"
#include "platform/path.h"
#include "platform/posix/io.h"

namespace kelvora::platform {
namespace os {

namespace {
int fd(const Handle& h) { return static_cast<int>(h.get()); }
}  // namespace

void Handle::reset() {
  if (valid()) ::close(static_cast<int>(h_));
  h_ = kInvalid;
}

// For writers that must know whether closing worked, since some file systems report a failed write
// only then. A handle that is not open counts as success.
Error Handle::close(const std::string& path) {
  if (!valid()) return {};
  // The handle gives up the descriptor before the call. Even when close fails, a later reset()
  // cannot close the same number again, which could by then belong to another file.
  const int rc = ::close(static_cast<int>(release()));
  return rc == 0 ? Error() : LastSystemError("close", path);
}

Result<Handle> CreateExclusive(const std::string& path, unsigned mode, Hidden, Readers) {
  if (int code = InjectedFault(FileOp::Create, path)) return std::unexpected(SystemError("open", path, code));
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (f < 0) {
    // O_EXCL reports any existing entry at the name this way, a link included, and the caller may
    // want to try another name.
    if (errno == EEXIST) return std::unexpected(NameTakenError(path));
    return std::unexpected(LastSystemError("open", path));
  }
  return Handle(f);
}

Result<Handle> OpenAppend(const std::string& path) {
  if (int code = InjectedFault(FileOp::Create, path)) return std::unexpected(SystemError("open", path, code));
  // A FIFO without a reader fails here instead of blocking.
  int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return std::unexpected(LastSystemError("open", path));
  Handle h(f);
  struct stat st{};
  if (::fstat(f, &st) != 0) return std::unexpected(LastSystemError("fstat", path));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return std::unexpected(Error::Plain("SystemError", "open " + path + ": not a plain file"));
  }
  ::fcntl(f, F_SETFL, O_WRONLY | O_APPEND);  // writes wait again
  return h;
}

// A leading dot hides a file on POSIX; nothing to undo.
Error Reveal(const Handle&, const std::string&) { return {}; }

Error WriteAll(const Handle& h, std::string_view data, const std::string& path) {
  if (int code = InjectedFault(FileOp::Write, path)) {
    // As a full disk does: part of the bytes first.
    (void)!::write(fd(h), data.data(), data.size() / 2);
    return SystemError("write", path, code);
  }
  int code = 0;
  // The qualifier is needed: inside this namespace the plain name finds the handle version and
  // hides the one for descriptors.
  platform::WriteAll(fd(h), data, &code);
  return code ? SystemError("write", path, code) : Error();
}

Error SyncFile(const Handle& h, const std::string& path) {
  int code = InjectedFault(FileOp::Flush, path);
  // With an injected fault fsync is skipped, so errno cannot replace the injected code.
  if (code == 0 && ::fsync(fd(h)) != 0) code = errno;
  return code ? SystemError("flush", path, code) : Error();
}

}  // namespace os

// Makes names created, moved or removed in the folder last through a crash; syncing a file alone
// does not promise that for its name.
Error SyncFolder(const std::string& folder) {
  if (int code = InjectedFault(FileOp::SyncFolder, folder)) return SystemError("sync", folder, code);
  int f = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return LastSystemError("sync", folder);
  os::Handle h(f);
  // Some file systems (network shares among them) cannot sync a folder:
  // they say so with EINVAL, and there is nothing more to do.
  if (::fsync(f) != 0 && errno != EINVAL && errno != ENOTSUP) return LastSystemError("sync", folder);
  return {};
}

namespace os {

// Replace swaps the target in one step, so a reader sees either the old file or the new one. The
// other mode tries its methods from strongest to weakest and goes on to the next only if the file
// system lacks the present one.
Error Move(const std::string& from, const std::string& to, Existing existing) {
  if (int code = InjectedFault(FileOp::Rename, to)) return SystemError("rename", to, code);
  if (existing == Existing::Replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return LastSystemError("rename", to);
    return {};
  }
  // Never onto a taken name: atomically where the file system can (rename
  // without replace, else a hard link), else with a check just before.
  if (linuxRenameNoReplace(from, to)) return {};
  if (errno == EEXIST) return NameTakenError(to);
  // These three codes say that the system or file system does not know the request. Other codes
  // are real failures, and trying again by another method would hide them.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return LastSystemError("rename", to);
  // link fails if the target name exists, which gives the needed exclusion. For a moment the file
  // has both names, until the old one is removed.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return NameTakenError(to);
  struct stat st{};
  // lstat also finds a link whose target is missing, which stat would take for a free name.
  if (::lstat(to.c_str(), &st) == 0) return NameTakenError(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return LastSystemError("rename", to);
  return {};
}

}  // namespace os

Error Remove(const std::string& path) {
  if (int code = InjectedFault(FileOp::Remove, path)) return SystemError("remove", path, code);
  if (::unlink(path.c_str()) != 0) return LastSystemError("remove", path);
  return {};
}

// On POSIX, removing a name depends on the rights to its folder and not on the file's own mode, so
// a read-only file needs no extra step.
Error RemoveEvenReadOnly(const std::string& path) { return Remove(path); }

namespace os {

Result<Handle> OpenRead(const std::string& path, bool regularOnly, Writers) {
  // With `regularOnly`, O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and
  // O_NOFOLLOW refuses a link at the last part of the path with ELOOP. Otherwise links are
  // followed.
  const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? (O_NONBLOCK | O_NOFOLLOW) : 0);
  int f = ::open(path.c_str(), flags);
  if (f < 0) {
    if (regularOnly && errno == ELOOP) {
      return std::unexpected(Error::Plain("SystemError", "open " + path + ": is a link, not a file"));
    }
    return std::unexpected(LastSystemError("open", path));
  }
  Handle h(f);
  struct stat st{};
  if (::fstat(f, &st) != 0) return std::unexpected(LastSystemError("stat", path));
  if (regularOnly && !S_ISREG(st.st_mode)) {
    return std::unexpected(Error::Plain("SystemError", "read " + path + ": not a regular file"));
  }
  // Opening a folder for reading succeeds on POSIX and only the read would fail, so the error is
  // given here already.
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError("read", path, EISDIR));
  // Non-blocking mode was wanted for the open alone; the other status flags are kept.
  if (regularOnly) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
  return h;
}

// Reads from the handle's present position to the end, so after Seek only the rest is returned.
Result<std::string> ReadAll(const Handle& h, const std::string& path) {
  std::string data;
  struct stat st{};
  // The size only saves reallocations. The loop runs until read returns 0, so a file that grows,
  // or one that reports size 0, is still read to its end.
  if (::fstat(fd(h), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd(h), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LastSystemError("read", path));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Error Seek(const Handle& h, std::int64_t offset, const std::string& path) {
  if (::lseek(fd(h), static_cast<off_t>(offset), SEEK_SET) < 0) return LastSystemError("seek", path);
  return {};
}

}  // namespace os

// Gives the path of the file behind a link, so that a later replacement by rename changes that
// file and leaves the link in place. A path that is not a link, or cannot be examined, comes back
// unchanged.
std::string FinalTarget(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  // A link whose target does not exist yet: that target is the file.
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating zero and cuts silently, so a result that fills the buffer may be
  // incomplete and is not used.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return path;
  std::string target(buf, static_cast<std::size_t>(n));
  // A relative target counts from the link's own folder and not from the working directory.
  return target.front() == '/' ? target : JoinPath(DirName(path), target);
}

namespace os {

Result<FileStatus> Status(const Handle& h, const std::string& path) {
  struct stat st{};
  if (::fstat(fd(h), &st) != 0) return std::unexpected(LastSystemError("stat", path));
  return statusOf(st);
}

}  // namespace os
}  // namespace kelvora::platform
