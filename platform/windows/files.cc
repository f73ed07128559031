#include "platform/files.h"

#include <io.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

Result<FileStatus> StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &d)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileStatus{};
    return std::unexpected(SystemError("stat", path, static_cast<int>(e)));
  }
  FileStatus st;
  st.exists = true;
  st.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st.size = (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  st.mode = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  st.isRegular = !st.isDir && (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  st.modTimeNs = windows::UnixNanoseconds(d.ftLastWriteTime);
  return st;
}

// The attributes above are the name's own: a link carries the reparse-point
// attribute and is no regular file here.
Result<FileStatus> StatPathNoFollow(const std::string& path) {
  auto st = StatPath(path);
  if (!st || !st->exists) return st;
  DWORD attrs = GetFileAttributesW(WidePath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) st->isRegular = false;
  return st;
}

Error CheckReadWrite(const std::string& path) {
  // Read and write permission as the access check sees it (the read-only
  // attribute; a folder's access lists are left to the first real write).
  if (_waccess(Widen(path).c_str(), 6) != 0) {
    return SystemError("access", path, errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  return {};
}

}  // namespace kelvora::platform
