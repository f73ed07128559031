/*
 * Opens, writes, flushes, moves and removes files through owned handles, with errors that name the
 * operation and the path. A new file can be written under a temporary hidden name by
 * CreateExclusive, WriteAll and SyncFile, made visible by Reveal and put in place by Move. The
 * steps that change the disk first ask InjectedFault, and a nonzero answer is treated as the
 * Windows error code of that step. Checks on an opened file go through its handle and not its
 * path, so they describe the very file that was opened.
 */
#include "platform/file_handles.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/fault.h"
#include "platform/path.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {
namespace os {

namespace {
HANDLE handle(const Handle& h) { return reinterpret_cast<HANDLE>(h.get()); }
}  // namespace

// Marking the handle invalid makes a second reset do nothing, which matters because the system may
// reuse a closed handle's number. The result of closing is dropped here; use close to learn of a
// failure.
void Handle::reset() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = kInvalid;
}

// Ownership is given up before the system call, so the handle is not closed a second time even
// when closing fails. An already invalid handle counts as success.
Error Handle::close(const std::string& path) {
  if (!valid()) return {};
  return CloseHandle(reinterpret_cast<HANDLE>(release())) ? Error() : LastSystemError("close", path);
}

// Callers can tell three failures apart: the name is taken, the name can never be made in this
// folder, or the system refused for another reason. The unnamed permission argument has no effect
// here.
Result<Handle> CreateExclusive(const std::string& path, unsigned, Hidden hidden, Readers readers) {
  if (int code = InjectedFault(FileOp::Create, path)) return std::unexpected(SystemError("open", path, code));
  // CREATE_NEW fails on any existing name, a reparse point included.
  // Deletable while open (a process ending mid-write removes it), and no
  // other program may open it meanwhile.
  // A temporary file is hidden while it is written: the terminal must not
  // take it for a response.
  const DWORD share = FILE_SHARE_DELETE | (readers == Readers::Yes ? FILE_SHARE_READ : 0);
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                         hidden == Hidden::Yes ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, since the attribute lookup below would replace the last error.
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return std::unexpected(NameTakenError(path));
    Error err = SystemError("open", path, static_cast<int>(e));
    // "Not found" while the folder is there: the name itself cannot be made
    // (too long for the path limit, say), which no retry mends.
    if (err.IsNotFound()) {
      const DWORD folder = GetFileAttributesW(WidePath(DirName(path)).c_str());
      if (folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::unexpected(Error::Plain(ErrorKind::BadName, "SystemError",
                                            err.Message() + " (the name cannot be made in this folder)"));
      }
    }
    return std::unexpected(err);
  }
  return Handle(reinterpret_cast<std::intptr_t>(h));
}

// Appends to a file that already exists and does not create one. A link is opened as itself, so
// the attribute check below sees the link and refuses it instead of writing to its target.
Result<Handle> OpenAppend(const std::string& path) {
  if (int code = InjectedFault(FileOp::Create, path)) return std::unexpected(SystemError("open", path, code));
  // Not through a reparse point (a link) at the name.
  HANDLE h =
      CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  // Owned from here on, so the early returns below close it. Their error values are built before
  // that close can change the last error.
  Handle out(reinterpret_cast<std::intptr_t>(h));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(LastSystemError("open", path));
  }
  // The disk check also turns away pipes and character devices, which can be opened by name like
  // files.
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return std::unexpected(Error::Plain("SystemError", "open " + path + ": not a plain file"));
  }
  return out;
}

// Clears the hidden attribute through the open handle, so it works on the file being written
// whatever its name is. The handle needs the right to write attributes. A file that is not hidden
// is left alone.
Error Reveal(const Handle& h, const std::string& path) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle(h), FileBasicInfo, &info, sizeof info)) {
    return LastSystemError("reveal", path);
  }
  if (!(info.FileAttributes & FILE_ATTRIBUTE_HIDDEN)) return {};
  info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  // Zero in this structure means "leave the attributes as they are". A file whose sole attribute
  // is hidden (2) would come to 0 here and stay hidden, so the explicit normal value is set
  // instead.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle(h), FileBasicInfo, &info, sizeof info)) {
    return LastSystemError("reveal", path);
  }
  return {};
}

Error WriteAll(const Handle& h, std::string_view data, const std::string& path) {
  if (int code = InjectedFault(FileOp::Write, path)) {
    // An injected write fault still writes the first half of the data, so that callers meet a
    // partly written file: 10 bytes leave 5 behind. The cap keeps the length within a DWORD.
    DWORD n = 0;
    ::WriteFile(handle(h), data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size() / 2, 1 << 30)), &n,
                nullptr);
    return SystemError("write", path, code);
  }
  return windows::WriteAllTo(handle(h), data) ? Error() : LastSystemError("write", path);
}

// An injected code skips the real flush and then takes the same path as a genuine failure.
Error SyncFile(const Handle& h, const std::string& path) {
  int code = InjectedFault(FileOp::Flush, path);
  if (code == 0 && !FlushFileBuffers(handle(h))) code = static_cast<int>(GetLastError());
  return code ? SystemError("flush", path, code) : Error();
}

}  // namespace os

Error SyncFolder(const std::string& folder) {
  // NTFS writes its metadata changes (the renames of MoveFileExW with
  // MOVEFILE_WRITE_THROUGH among them) through its own log before it
  // answers, and flushing a folder handle needs administrator rights: the
  // seam is the only step here.
  if (int code = InjectedFault(FileOp::SyncFolder, folder)) return SystemError("sync", folder, code);
  return {};
}

namespace os {

// Renames a file, and with Existing::Keep a name already in use comes back as NameTakenError
// instead of being overwritten.
Error Move(const std::string& from, const std::string& to, Existing existing) {
  if (int code = InjectedFault(FileOp::Rename, to)) return SystemError("rename", to, code);
  // Copying is not allowed for in the flags, so a move to another volume fails rather than turning
  // into a copy that could be seen half done. Write-through makes the call wait until the move has
  // reached the disk.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (existing == Existing::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), flags)) return {};
  const DWORD e = GetLastError();
  if (existing == Existing::Keep && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) return NameTakenError(to);
  Error err = SystemError("rename", to, static_cast<int>(e));
  // "Not found" while the file and the folder are both there: the new name
  // itself cannot be made (too long for the file system, say), which no
  // retry mends.
  if (err.IsNotFound()) {
    // If the source or the target folder is really missing, the plain "not found" error stands,
    // since creating it could make a later try succeed.
    const DWORD src = GetFileAttributesW(WidePath(from).c_str());
    const DWORD folder = GetFileAttributesW(WidePath(DirName(to)).c_str());
    if (src != INVALID_FILE_ATTRIBUTES && folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error::Plain(ErrorKind::BadName, "SystemError",
                          err.Message() + " (the name cannot be made in this folder)");
    }
  }
  return err;
}

}  // namespace os

// A read-only file is not removed and gives a permission error; RemoveEvenReadOnly handles that
// case.
Error Remove(const std::string& path) {
  if (int code = InjectedFault(FileOp::Remove, path)) return SystemError("remove", path, code);
  if (!DeleteFileW(WidePath(path).c_str())) return LastSystemError("remove", path);
  return {};
}

// Tries a plain delete first and goes further only when access is denied. It then clears the
// read-only attribute and deletes through one handle, so both steps act on the same file even if
// the name is changed in between.
Error RemoveEvenReadOnly(const std::string& path) {
  if (int code = InjectedFault(FileOp::Remove, path)) return SystemError("remove", path, code);
  if (DeleteFileW(WidePath(path).c_str())) return {};
  if (GetLastError() != ERROR_ACCESS_DENIED) return LastSystemError("remove", path);
  // Delete access is asked for before anything is altered, so a user without that right gets an
  // error and the attribute stays as it was. A link is opened as itself, not its target.
  HANDLE raw = CreateFileW(WidePath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return LastSystemError("remove", path);
  os::Handle h(reinterpret_cast<std::intptr_t>(raw));
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(raw, FileBasicInfo, &info, sizeof info)) return LastSystemError("remove", path);
  // Here the read-only attribute was not what stood in the way, or the name is a link or folder
  // that must not be touched, so the first denial is reported.
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !(info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    return SystemError("remove", path, ERROR_ACCESS_DENIED);
  }
  info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // As in Reveal, zero would mean no change and the file would stay read-only.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(raw, FileBasicInfo, &info, sizeof info)) return LastSystemError("remove", path);
  // The system refuses to mark a read-only file for deletion, so this has to come after the
  // attribute is cleared.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(raw, FileDispositionInfo, &gone, sizeof gone)) {
    // Built before the attribute is put back, because that call may replace the last error.
    Error e = LastSystemError("remove", path);
    // Left as it was found.
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    SetFileInformationByHandle(raw, FileBasicInfo, &info, sizeof info);
    return e;
  }
  // The mark takes effect when the last handle to the file is closed, so this close is part of the
  // removal and its failure is reported.
  return h.close(path);
}

namespace os {

// With regularOnly, a link is opened as itself and refused; without it, links are followed. When
// writers are not allowed, the open fails if another program already has the file open for
// writing, and new writers are kept out while the handle lives.
Result<Handle> OpenRead(const std::string& path, bool regularOnly, Writers writers) {
  // Backup semantics let a folder be opened as well, so the checks below can give folders a
  // definite answer.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (regularOnly ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE | (writers == Writers::Allowed ? FILE_SHARE_WRITE : 0);
  HANDLE raw = CreateFileW(WidePath(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", path));
  Handle h(reinterpret_cast<std::intptr_t>(raw));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info)) return std::unexpected(LastSystemError("stat", path));
  const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (regularOnly &&
      (dir || GetFileType(raw) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    return std::unexpected(Error::Plain("SystemError", "read " + path + ": not a regular file"));
  }
  if (dir) return std::unexpected(SystemError("read", path, ERROR_ACCESS_DENIED));
  return h;
}

// Reads from the handle's current position to the end, so a Seek beforehand decides where the data
// starts. A file of 100000 bytes read from its start takes reads of 65536 and 34464 bytes, then
// one of 0 that ends the loop.
Result<std::string> ReadAll(const Handle& h, const std::string& path) {
  std::string data;
  LARGE_INTEGER size{};
  // The size is just a hint that saves reallocations; the loop goes by what it reads, so a file
  // that grows or shrinks meanwhile is still read to its end.
  if (GetFileSizeEx(handle(h), &size) && size.QuadPart > 0) data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle(h), buf, sizeof buf, &n, nullptr)) return std::unexpected(LastSystemError("read", path));
    if (n == 0) return data;
    data.append(buf, n);
  }
}

// The offset counts from the start of the file. A position past the end is accepted, while a
// negative one is an error.
Error Seek(const Handle& h, std::int64_t offset, const std::string& path) {
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  if (!SetFilePointerEx(handle(h), at, nullptr, FILE_BEGIN)) return LastSystemError("seek", path);
  return {};
}

}  // namespace os

// Falls back to the path as given when it is missing, is no link, or is a link whose target cannot
// be opened, so the caller always has a path to work with.
std::string FinalTarget(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(WidePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  // No access rights are requested, so a target whose contents the user may not read can still be
  // resolved. Without the reparse-point flag the open follows the link.
  HANDLE raw = CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return path;
  const os::Handle h(reinterpret_cast<std::intptr_t>(raw));
  const std::wstring target = windows::FinalPath(raw);
  return target.empty() ? path : Narrow(target);
}

namespace os {

// Describes the file behind the handle, so the answer holds even if its path has since been
// renamed or replaced; path serves the error message alone.
Result<FileStatus> Status(const Handle& h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle(h), &info)) return std::unexpected(LastSystemError("stat", path));
  FileStatus st;
  st.exists = true;
  st.isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  st.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // A handle opened on a link itself carries the reparse attribute and is not regular, while one
  // opened through the link shows its target's attributes.
  st.isRegular = !st.isDir && (info.dwFileAttributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  st.modTimeNs = windows::UnixNanoseconds(info.ftLastWriteTime);
  return st;
}

}  // namespace os
}  // namespace kelvora::platform
