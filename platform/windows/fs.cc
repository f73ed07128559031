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

Error WriteFile(const std::string& path, std::string_view data, unsigned) {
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
