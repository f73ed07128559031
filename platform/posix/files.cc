/*
 * Answers questions about paths and writes whole buffers to descriptors. Nothing is kept between
 * calls, and failures are passed on as errno values or as Error objects made from them.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/errors.h"
#include "platform/fault.h"
#include "platform/posix/io.h"

namespace kelvora::platform {

FileStatus statusOf(const struct stat& st) {
  return FileStatus{true,
                    S_ISDIR(st.st_mode),
                    static_cast<std::int64_t>(st.st_size),
                    static_cast<unsigned>(st.st_mode & 07777),
                    S_ISREG(st.st_mode),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Follows links, so a link to a folder is reported as a folder. Absence gives a default
// FileStatus, and callers have to look at that before using the other fields.
Result<FileStatus> StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
    return std::unexpected(LastSystemError("stat", path));
  }
  return statusOf(st);
}

Result<FileStatus> StatPathNoFollow(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
    return std::unexpected(LastSystemError("lstat", path));
  }
  return statusOf(st);
}

std::size_t WriteAll(int fd, std::string_view data, int* code) {
  std::size_t done = 0;
  if (code) *code = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure; the same rest is tried
      // again.
      if (errno == EINTR) continue;
      if (code) *code = errno;
      break;
    }
    // write may take fewer bytes than asked, so the next round starts after those: with 6 of 10
    // taken, it offers the last 4.
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error CheckReadWrite(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return LastSystemError("access", path);
  const int want = S_ISDIR(st.st_mode) ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
  // access judges by the real user and group, not the effective ones, and its answer can be out of
  // date by the time the file is opened.
  if (::access(path.c_str(), want) != 0) return LastSystemError("access", path);
  return {};
}

}  // namespace kelvora::platform
