// Whole-file reads and writes. Files the program writes are written in
// place under their final names.
#pragma once

#include <string>
#include <string_view>

#include "log/error.h"

namespace kelvora::platform {

// Reads the whole file. The error is a plain SystemError naming the path.
Result<std::string> ReadFile(const std::string& path);
// Reads a file that others may have placed: only a regular file, never
// through a link, and never blocking on a FIFO or device (opened without
// waiting and examined after the open).
Result<std::string> ReadRegularFile(const std::string& path);

// Whether a write goes through a link found at the file's name. Files that
// others' folders may hold a planted link for refuse it.
enum class Links { Follow, Refuse };

// Creates or truncates the file and writes all bytes. A new file gets the
// permission bits `mode` as the process's umask allows (where the platform
// has them). A private mode (no group or other bits, as for files holding
// secrets) also takes those bits away from an existing file.
Error WriteFile(const std::string& path, std::string_view data, unsigned mode, Links links = Links::Follow);
Error RemoveFile(const std::string& path);

}  // namespace kelvora::platform
