/*
 * Lists folders, walks trees, creates chains of folders and derives comparable names for them. A
 * listing is gathered whole and sorted before the walk visits its entries, so no search handle
 * stays open while the walk descends. A folder that cannot be listed is reported to the visitor,
 * and the walk goes on with the next entry.
 */
#include <algorithm>

#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file_handles.h"
#include "platform/path.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {
namespace {

FileTime toTime(const FILETIME& ft) {
  return FileTime(
      std::chrono::duration_cast<FileTime::duration>(std::chrono::nanoseconds(windows::UnixNanoseconds(ft))));
}

Result<std::vector<DirEntry>> list(const std::string& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE raw = FindFirstFileW(WidePath(JoinPath(folder, "*")).c_str(), &fd);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(LastSystemError("open", folder));
  const windows::FindHandle h(raw);
  std::vector<DirEntry> out;
  do {
    std::string name = Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    // A link or junction to a folder does not count as a directory here, so a walk does not
    // descend through it and cannot be led in a circle.
    bool dir =
        (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    bool regular =
        !(fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
    out.push_back(DirEntry{name, dir, toTime(fd.ftLastWriteTime), {}, regular});
  } while (FindNextFileW(h.get(), &fd));
  // The loop ends the same way after the last entry and on a failure; this code tells them apart
  // and must be read before another system call replaces it.
  const DWORD err = GetLastError();
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(SystemError("readdirent", folder, static_cast<int>(err)));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void walkDir(const std::string& path,
             const std::function<void(const std::string&, const DirEntry&, const Error&)>& visit) {
  auto entries = list(path);
  if (!entries) {
    visit(path, DirEntry{}, entries.error());
    return;
  }
  for (const DirEntry& e : *entries) {
    std::string child = JoinPath(path, e.name);
    visit(child, e, {});
    if (e.isDir) walkDir(child, visit);
  }
}

}  // namespace

Result<std::vector<DirEntry>> ListDir(const std::string& folder) { return list(folder); }

void Walk(const std::string& root,
          const std::function<void(const std::string&, const DirEntry&, const Error&)>& visit) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(WidePath(root).c_str(), GetFileExInfoStandard, &d)) {
    visit(root, DirEntry{}, LastSystemError("stat", root));
    return;
  }
  // Unlike a listed entry, the root counts as a directory even when it is a link, so a walk
  // started at a link to a folder goes through it.
  DirEntry e{BaseName(root), (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, toTime(d.ftLastWriteTime), {}};
  visit(root, e, {});
  if (e.isDir) walkDir(root, visit);
}

// Climbs until it meets a folder that exists, then creates the missing ones on the way back: for
// a/b/c with a present, b is made before c. A file already at the name is an error.
Error MakeDirs(const std::string& folder) {
  if (folder.empty() || folder == ".") return {};
  DWORD attrs = GetFileAttributesW(WidePath(folder).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Error() : SystemError("mkdir", folder, ERROR_DIRECTORY);
  }
  const std::string parent = DirName(folder);
  if (parent != folder) {
    if (Error e = MakeDirs(parent)) return e;
  }
  // Another process may have made the folder since the check above, which counts as success.
  if (!CreateDirectoryW(WidePath(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastSystemError("mkdir", folder);
  }
  return {};
}

// Two spellings of one folder give the same text, since the volume and file index do not depend on
// the path. The "file " and "path " prefixes keep the two forms from matching each other.
std::string FileIdentity(const std::string& folder) {
  const os::Handle h(reinterpret_cast<std::intptr_t>(
      CreateFileW(WidePath(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(reinterpret_cast<HANDLE>(h.get()), &info)) {
    return "path " + CanonicalPath(folder);
  }
  const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return "file " + std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::string CanonicalPath(std::string_view path) {
  std::wstring w = Widen(path);
  wchar_t full[32768];
  // A result of 32768 or more is the size needed, not a length, and 0 is a failure; in both cases
  // the path goes on as given.
  DWORD n = GetFullPathNameW(w.c_str(), 32768, full, nullptr);
  std::wstring out = (n > 0 && n < 32768) ? std::wstring(full, n) : w;
  // Links resolved where the path exists (a folder needs backup semantics).
  const os::Handle h(reinterpret_cast<std::intptr_t>(
      CreateFileW(out.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (h.valid()) {
    if (std::wstring resolved = windows::FinalPath(reinterpret_cast<HANDLE>(h.get())); !resolved.empty()) {
      out = std::move(resolved);
    }
  }
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  // NTFS and SMB shares compare names without regard to case.
  if (!out.empty()) {
    CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  }
  return Narrow(out);
}

}  // namespace kelvora::platform
