#include "platform/fs.h"

#include "platform/errors.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error e = LastSystemError("read", path);
      CloseHandle(h);
      return std::unexpected(e);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

namespace {
bool isReparsePoint(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
}  // namespace

Result<std::string> ReadRegularFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(h);
  if (!regular) return std::unexpected(Error::Plain("SystemError", "read " + path + ": not a regular file"));
  return ReadFile(path);
}

Error WriteFile(const std::string& path, std::string_view data, unsigned, Links links) {
  if (links == Links::Refuse && isReparsePoint(path)) {
    return Error::Plain("SystemError", "open " + path + ": is a link, not a file");
  }
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastSystemError("open", path);
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) {
      Error e = LastSystemError("write", path);
      CloseHandle(h);
      return e;
    }
    off += n;
  }
  CloseHandle(h);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return LastSystemError("remove", path);
  return {};
}

}  // namespace kelvora::platform
