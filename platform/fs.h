// Whole-file reads and writes. Files the program writes are written in
// place under their final names.
#pragma once

#include <string>
#include <string_view>

#include "log/error.h"

namespace kelvora::platform {

// Reads the whole file. The error is a plain SystemError naming the path.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with the given permission bits (where the
// platform has them; new files only, as the system's umask allows) and
// writes all bytes.
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);
Error RemoveFile(const std::string& path);

}  // namespace kelvora::platform
