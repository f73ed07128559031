// The file status of a stat record, shared by the POSIX backends.
#pragma once

#include <sys/stat.h>

#include "platform/file.h"

namespace kelvora::platform {
FileStatus statusOf(const struct stat& st);
}  // namespace kelvora::platform
