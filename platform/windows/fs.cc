/*
 * Reads whole files into strings and writes them so that the target name changes only once the new
 * content is complete. A write goes to a freshly named sibling file, is flushed, and is then moved
 * onto the target. A failure before the move leaves the target as it was. InjectedFault can stand
 * in for the outcome of each writing or removing step, so the error paths can be run on demand.
 */
#include "platform/fs.h"

#include "platform/errors.h"
#include "platform/fault.h"
#include "platform/pending_writes.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

// Reads until a successful read returns zero bytes, so the size is never asked for: 100,000 bytes
// arrive as 65,536, then 34,464, then 0. Others may write, rename or delete the file meanwhile.
Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Taken before CloseHandle, which may change the thread's last error.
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

// Opens the name without following a final link, so a link is refused here, as are folders, pipes
// and devices. atRead may be null; it is filled only when both the read and the later StatPath
// succeed.
Result<std::string> ReadRegularFile(const std::string& path, FileStatus* atRead) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(h);
  if (!regular) return std::unexpected(Error::Plain("SystemError", "read " + path + ": not a regular file"));
  auto data = ReadFile(path);
  if (data && atRead) {
    if (auto st = StatPath(path); st) *atRead = *st;
  }
  return data;
}

// The unnamed mode argument has no effect on Windows. Empty data skips the write loop and still
// yields an empty file.
Error WriteFile(const std::string& path, std::string_view data, unsigned, Existing existing) {
  PendingWrite pending;
  if (!pending.admitted()) return Error::Plain("Stopping", "create " + path + ": the agent is stopping");
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Only a name already taken leads to another try, eight at most; any other error returns at
  // once.
  for (int i = 0; i < 8 && h == INVALID_HANDLE_VALUE; ++i) {
    tmp = TempSibling(path);
    if (int code = InjectedFault(FileOp::Create, path)) return SystemError("open", tmp, code);
    // Deletable while open: a process ending mid-write removes it (see
    // FinishFileWritesForExit), and no other program may open it meanwhile.
    h = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return LastSystemError("open", tmp);
  }
  if (h == INVALID_HANDLE_VALUE) return LastSystemError("open", tmp);
  pending.setTemp(tmp);
  auto fail = [&](const char* op, int code) {
    // After the handle is closed below, h is reset, so a failed rename does not close it twice.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(Widen(tmp).c_str());
    return SystemError(op, path, code);
  };
  // Writes half the data first, 5 bytes of 10, so the clean-up meets a partly written file.
  if (int code = InjectedFault(FileOp::Write, path)) {
    DWORD n = 0;
    ::WriteFile(h, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size() / 2, 1 << 30)), &n, nullptr);
    return fail("write", code);
  }
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    // The count is a 32-bit DWORD, so larger data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return fail("write", static_cast<int>(GetLastError()));
    off += n;
  }
  int code = InjectedFault(FileOp::Flush, path);
  // Flushed before the move, so the target name does not come to stand for content still in the
  // system's cache.
  if (code == 0 && !FlushFileBuffers(h)) code = static_cast<int>(GetLastError());
  if (code) return fail("flush", code);
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  code = InjectedFault(FileOp::Rename, path);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (existing == Existing::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (code == 0 && !MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), flags)) code = static_cast<int>(GetLastError());
  // For Keep the move itself finds that the name is taken, which leaves no gap between a check and
  // the move.
  if (existing == Existing::Keep && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
    DeleteFileW(Widen(tmp).c_str());
    return Error::Plain("FileExists", "create " + path + ": the name is taken");
  }
  if (code) return fail("rename", code);
  return {};
}

// A missing file is an error here too, not a success.
Error RemoveFile(const std::string& path) {
  if (int code = InjectedFault(FileOp::Remove, path)) return SystemError("remove", path, code);
  if (!DeleteFileW(Widen(path).c_str())) return LastSystemError("remove", path);
  return {};
}

}  // namespace kelvora::platform
