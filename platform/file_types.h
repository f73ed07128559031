// The values the file layer's two levels share: a file's status and what a
// write does with a name that is taken.
#pragma once

#include <cstdint>

namespace kelvora::platform {

struct FileStatus {
  bool exists = false;
  bool isDir = false;
  std::int64_t size = 0;
  unsigned mode = 0;           // permission bits where the platform has them
  bool isRegular = false;      // a plain file (for StatPathNoFollow: not a link)
  std::int64_t modTimeNs = 0;  // last modification, nanoseconds since 1970 (as precise as the platform keeps it)
};

// What a write does when a file (or link) is already at its final name.
enum class Existing { Replace, Keep };

}  // namespace kelvora::platform
