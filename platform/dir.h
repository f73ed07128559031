// Folder listings and recursive walks with modification times.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvora::platform {

using FileTime = std::chrono::system_clock::time_point;

struct DirEntry {
  std::string name;  // the entry's name inside its folder
  bool isDir = false;
  FileTime modTime;
  Error infoErr;           // the entry's information could not be read
  bool isRegular = false;  // a plain file: not a link, folder, FIFO, socket or device
};

// Lists one folder, one level deep, sorted by name (byte order). Symbolic
// links are reported as themselves. An entry whose information cannot be
// read is listed with infoErr set.
Result<std::vector<DirEntry>> ListDir(const std::string& folder);

// Creates the folder and any missing parents; an existing folder is fine.
Error MakeDirs(const std::string& folder);

// What names a file or folder whatever the spelling ("req", "req/", a link to it,
// another letter case on Windows): POSIX its device and inode, Windows its
// volume's serial number and file ID. One that cannot be examined is named
// by its canonical path.
std::string FileIdentity(const std::string& folder);

// Visits `root` and everything below it: the folder itself first, then its
// entries in name order, descending into subfolders. A link that is `root`
// itself is followed; links below it are not.
// `visit` gets the path, the entry (isDir/modTime) and an error when the path
// could not be examined (its information, or a subfolder's listing; also the
// root itself when it is missing). Nothing below an unreadable folder is
// visited.
void Walk(const std::string& root,
          const std::function<void(const std::string& path, const DirEntry& entry, const Error& err)>& visit);

// The path as the platform resolves it, so two spellings of one file or
// folder give one text: absolute, links resolved (as far as the path
// exists), and on Windows the letter case folded.
std::string CanonicalPath(std::string_view path);

}  // namespace kelvora::platform
