/*
 * Looks up file status by path and wraps raw handles in File objects for writing. Paths are
 * widened to UTF-16 for the system calls, and failed opens and lookups come back as Error values.
 * The permission arguments of the creating functions have no effect here, and the mode reported is
 * derived from the read-only attribute alone.
 */
#include "platform/file.h"

#include <io.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

Result<FileStatus> StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &d)) {
    DWORD e = GetLastError();
    // A missing name is an answer and not an error, so callers must look at exists before they use
    // the other fields.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileStatus{};
    return std::unexpected(SystemError("stat", path, static_cast<int>(e)));
  }
  FileStatus st;
  st.exists = true;
  st.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The low half is unsigned and joins without sign extension: high 1 and low 5 give 4294967301.
  st.size = (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  st.mode = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  st.isRegular = !st.isDir && (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  st.modTimeNs = windows::UnixNanoseconds(d.ftLastWriteTime);
  return st;
}

// The attributes above are the name's own: a link carries the reparse-point
// attribute and is no regular file here.
Result<FileStatus> StatPathNoFollow(const std::string& path) {
  // A second lookup is needed because FileStatus as filled by StatPath does not tell a link apart.
  // If that lookup fails, the first answer stands.
  auto st = StatPath(path);
  if (!st || !st->exists) return st;
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) st->isRegular = false;
  return st;
}

// The file must exist already. Append access without general write access makes the system place
// the data at the end of the file, even when others append to it too.
Result<File> File::OpenAppend(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h));
}

// A file already at the name is emptied; CreateNew is the variant that refuses it.
Result<File> File::Create(const std::string& path, unsigned) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h));
}

Result<File> File::CreateNew(const std::string& path, unsigned) {
  // CREATE_NEW fails on any existing name, a reparse point included.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h));
}

// Returns the count of bytes written even on failure, so the caller can tell how far it got. err
// may be null, and it is left untouched on success.
std::size_t File::Write(std::string_view data, Error* err) {
  std::size_t done = 0;
  if (!windows::WriteAllTo(reinterpret_cast<HANDLE>(handle_), data, &done) && err) *err = LastSystemError("write", "");
  return done;
}

void File::Close() {
  if (handle_ != kInvalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kInvalid;
}

Error CheckReadWrite(const std::string& path) {
  // Read and write permission as the access check sees it (the read-only
  // attribute; a folder's access lists are left to the first real write).
  if (_waccess(Widen(path).c_str(), 6) != 0) {
    // errno is not a Windows code, so it is translated into one that SystemError can classify; a
    // reason other than a missing file is reported as a denial.
    return SystemError("access", path, errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  return {};
}

}  // namespace kelvora::platform
