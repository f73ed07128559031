/*
 * Lists and walks folders through open directory descriptors, and creates, identifies and
 * normalizes folder paths. ListDir gives one level; Walk reports the root and then descends depth
 * first, a folder before its contents, with names in sorted order. Entries are looked up relative
 * to their open parent, so renaming a folder during the walk does not lead it elsewhere. A failure
 * on one entry is reported with that entry and the others are still handled.
 */
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>

#include "base/owned.h"
#include "platform/errors.h"
#include "platform/file_handles.h"
#include "platform/path.h"

namespace kelvora::platform {
namespace {

FileTime toTime(const struct timespec& ts) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

// Names of a folder (without "." and ".."), sorted.
using os::Handle;
using DirStream = Owned<DIR, ::closedir>;

int fdOf(const Handle& h) { return static_cast<int>(h.get()); }

Handle openFolder(int at, const char* name, int flags) {
  return Handle(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
}

// The duplicate shares its read position with `folder`, so a second call on the same handle would
// start where the first one ended. Callers read each handle once.
Result<std::vector<std::string>> readNames(const Handle& folder, const std::string& path) {
  // The stream takes a descriptor of its own, which it closes.
  Handle own(::dup(fdOf(folder)));
  DirStream d(own.valid() ? ::fdopendir(fdOf(own)) : nullptr);
  if (!d) return std::unexpected(LastSystemError("open", path));
  (void)own.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, as the loop body may have changed it.
  errno = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (int err = errno; err != 0) return std::unexpected(SystemError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

void walkDir(const Handle& folder, const std::string& path,
             const std::function<void(const std::string&, const DirEntry&, const Error&)>& visit) {
  auto names = readNames(folder, path);
  if (!names) {
    visit(path, DirEntry{}, names.error());
    return;
  }
  for (const std::string& name : *names) {
    std::string child = JoinPath(path, name);
    struct stat st{};
    if (::fstatat(fdOf(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      visit(child, DirEntry{name, false, {}, {}}, LastSystemError("lstat", child));
      continue;
    }
    DirEntry e{name, S_ISDIR(st.st_mode), toTime(st.st_mtim), {}, S_ISREG(st.st_mode)};
    // The folder is reported before it is opened. If the open or the listing then fails, `visit`
    // is called again for the same path with the error, so a visitor must cope with two calls.
    visit(child, e, {});
    if (!e.isDir) continue;
    // If the folder was swapped for a link since fstatat, O_NOFOLLOW makes the open fail instead
    // of leaving the tree. `sub` stays open during the recursion, so a walk holds one descriptor
    // for each level of depth.
    Handle sub = openFolder(fdOf(folder), name.c_str(), O_NOFOLLOW);
    if (!sub.valid()) {
      visit(child, e, LastSystemError("open", child));
      continue;
    }
    walkDir(sub, child, visit);
  }
}

}  // namespace

Result<std::vector<DirEntry>> ListDir(const std::string& folder) {
  Handle fd = openFolder(AT_FDCWD, folder.c_str(), 0);
  if (!fd.valid()) return std::unexpected(LastSystemError("open", folder));
  auto names = readNames(fd, folder);
  if (!names) return std::unexpected(names.error());
  std::vector<DirEntry> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    struct stat st{};
    DirEntry e;
    if (::fstatat(fdOf(fd), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished or cannot be examined stays in the list with its name and the
      // error.
      e.infoErr = LastSystemError("lstat", JoinPath(folder, name));
    } else {
      e.isDir = S_ISDIR(st.st_mode);
      e.isRegular = S_ISREG(st.st_mode);
      e.modTime = toTime(st.st_mtim);
    }
    // The name is moved last because the error path above still reads it.
    e.name = std::move(name);
    out.push_back(std::move(e));
  }
  return out;
}

void Walk(const std::string& root,
          const std::function<void(const std::string&, const DirEntry&, const Error&)>& visit) {
  // The root may itself be a link (a configured folder placed elsewhere):
  // it is followed; links below it never are.
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    visit(root, DirEntry{}, LastSystemError("stat", root));
    return;
  }
  DirEntry e{BaseName(root), S_ISDIR(st.st_mode), toTime(st.st_mtim), {}, S_ISREG(st.st_mode)};
  visit(root, e, {});
  if (!e.isDir) return;
  Handle fd = openFolder(AT_FDCWD, root.c_str(), 0);
  if (!fd.valid()) {
    visit(root, e, LastSystemError("open", root));
    return;
  }
  walkDir(fd, root, visit);
}

// Works from the top down by recursion: for "a/b" with neither present, "a" is made first and then
// "b". The empty path and "." end the recursion, as does a path that is its own parent.
Error MakeDirs(const std::string& folder) {
  if (folder.empty() || folder == ".") return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    // An existing folder, or a link to one, is enough. Another kind of file at the name is
    // reported as ENOTDIR.
    return S_ISDIR(st.st_mode) ? Error() : SystemError("mkdir", folder, ENOTDIR);
  }
  const std::string parent = DirName(folder);
  if (parent != folder) {
    if (Error e = MakeDirs(parent)) return e;
  }
  // EEXIST is accepted because another process may have made the folder after the stat above.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return LastSystemError("mkdir", folder);
  return {};
}

// Device and inode together name a folder whatever path leads to it, so two links to one folder
// give the same text, such as "inode 2049:131". Without a successful stat the canonical path
// stands in, and the prefixes keep the two forms apart.
std::string FileIdentity(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return "path " + CanonicalPath(folder);
  return "inode " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Links are resolved in the part of the path that exists; the rest is only normalized. Trailing
// slashes go, so "/a/b/" and "/a/b" come out equal, while "/" keeps its one.
std::string CanonicalPath(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(std::filesystem::path(path), ec), ec);
  if (ec) return std::string(path);
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace kelvora::platform
