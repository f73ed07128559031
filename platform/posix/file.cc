/*
 * Opens, creates, writes and closes files through File, and answers questions about paths. The
 * open calls differ in what they accept at the name: an existing file to append to, whatever is
 * there to be emptied, or no file at all. Writing goes through WriteAll, which hides short and
 * interrupted writes and tells how far it got.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fault.h"
#include "platform/posix/io.h"

namespace kelvora::platform {

// Permission bits are cut out of the mode, so 0100644 gives 0644. The time is in nanoseconds since
// the epoch: 2 s and 5 ns become 2000000005.
FileStatus statusOf(const struct stat& st) {
  return FileStatus{true,
                    S_ISDIR(st.st_mode),
                    static_cast<std::int64_t>(st.st_size),
                    static_cast<unsigned>(st.st_mode & 07777),
                    S_ISREG(st.st_mode),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is an answer and not an error: the result is a default FileStatus. Other
    // failures, such as a folder that may not be searched, are errors.
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
    return std::unexpected(LastSystemError("stat", path));
  }
  return statusOf(st);
}

// Describes a link itself, where StatPath describes what it leads to. A link with a missing target
// therefore exists here but not there.
Result<FileStatus> StatPathNoFollow(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
    return std::unexpected(LastSystemError("lstat", path));
  }
  return statusOf(st);
}

Result<File> File::OpenAppend(const std::string& path) {
  // Never through a link planted at the name; a plain file, or a FIFO that
  // someone reads (one without a reader fails here instead of blocking), and
  // never a device.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LastSystemError("open", path));
  File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(LastSystemError("fstat", path));
  // The type is checked on the open descriptor, so the answer holds for the file that will be
  // written even if the name changes meanwhile.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return std::unexpected(Error::Plain("SystemError", "open " + path + ": not a plain file"));
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return f;
}

// The mode given to open is reduced by the umask and ignored for a file that already exists, so
// fchmod sets it in both cases. With umask 022, a mode of 0666 would otherwise end up as 0644.
Result<File> File::Create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(LastSystemError("open", path));
  ::fchmod(fd, static_cast<mode_t>(mode));
  return File(fd);
}

// O_EXCL makes the check for a free name and the creation one step; a taken name fails with
// EEXIST, even when it is a dangling link. Here the umask still applies to the mode.
Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(LastSystemError("open", path));
  return File(fd);
}

// Returns the number of bytes written, which is below data.size() only after a failure. If 4 of 10
// bytes go out and the disk is then full, the result is 4 and `code` is ENOSPC.
std::size_t WriteAll(int fd, std::string_view data, int* code) {
  std::size_t done = 0;
  if (code) *code = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (code) *code = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::Write(std::string_view data, Error* err) {
  int code = 0;
  std::size_t done = WriteAll(static_cast<int>(handle_), data, &code);
  // `err` is left as it was on success, so callers must not expect it to be cleared.
  if (code && err) *err = SystemError("write", "", code);
  return done;
}

void File::Close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

Error CheckReadWrite(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return LastSystemError("access", path);
  // A folder also needs the search right, without which its entries cannot be reached.
  const int want = S_ISDIR(st.st_mode) ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
  if (::access(path.c_str(), want) != 0) return LastSystemError("access", path);
  return {};
}

}  // namespace kelvora::platform
