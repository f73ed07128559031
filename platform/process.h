// The running process: its executable and the system folders it uses.
#pragma once

#include <string>

#include "log/error.h"

namespace kelvora::platform {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// Starts the program at `path` without arguments and without a shell, and
// does not wait for it.
Error StartProcess(const std::string& path);

// The system's temporary folder (TMPDIR or /tmp on POSIX, GetTempPathW on
// Windows), without a trailing separator.
std::string TempDir();

}  // namespace kelvora::platform
