// The running process: its executable and the system folders it uses.
#pragma once

#include <string>

#include "log/error.h"

namespace kelvora::platform {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// The system's temporary folder (TMPDIR or /tmp on POSIX, GetTempPathW on
// Windows), without a trailing separator.
std::string TempDir();

}  // namespace kelvora::platform
