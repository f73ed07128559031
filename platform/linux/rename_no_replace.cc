// A rename that never replaces, where Linux and the file system offer one.
#include <fcntl.h>
#include <stdio.h>

#include "platform/posix/io.h"

namespace kelvora::platform {

bool linuxRenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace kelvora::platform
