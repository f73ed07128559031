// File status, renames and access checks, for checks of folders and files.
// Files are opened through the file layer of os_file.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::platform {

struct FileStatus {
  bool exists = false;
  bool isDir = false;
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits where the platform has them
  bool isRegular = false;  // a plain file (for StatPathNoFollow: not a link)
  std::int64_t modTimeNs = 0;  // last modification, nanoseconds since 1970 (as precise as the platform keeps it)
};

// The status of a path; a path that does not exist gives exists == false
// and no error. Symbolic links are followed.
Result<FileStatus> StatPath(const std::string& path);
// The same for the name itself: a link is reported as a link (not regular).
Result<FileStatus> StatPathNoFollow(const std::string& path);
Error RenamePath(const std::string& from, const std::string& to);
// Whether this user may read and write the path (for a folder: list it and
// create files in it), as the system's access check answers, without
// creating anything. An error says what is missing.
Error CheckReadWrite(const std::string& path);

}  // namespace kelvora::platform
