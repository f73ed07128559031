// Helpers shared by the POSIX backends.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_types.h"

namespace kelvora::platform {

// The file status of a stat record.
FileStatus statusOf(const struct stat& st);

// Writes all bytes, going on after interruptions; gives the number written
// and, through `code`, the system error that stopped it (0 when none).
std::size_t WriteAll(int fd, std::string_view data, int* code = nullptr);

// Moves `from` onto `to` only when `to` is free, in one step (Linux's
// renameat2 with RENAME_NOREPLACE); false with errno set otherwise (EEXIST:
// taken; EINVAL, ENOSYS or EOPNOTSUPP: not offered here).
bool linuxRenameNoReplace(const std::string& from, const std::string& to);

}  // namespace kelvora::platform
