// The running process: its executable and the system folders it uses.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kelvora::platform {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// Starts the program at `path` without arguments and without a shell, and
// does not wait for it.
Error StartProcess(const std::string& path);

// Requests to stop from outside (POSIX: SIGINT, SIGTERM and SIGHUP; Windows:
// Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown events)
// run `beforeExit` in a task of their own, then end the process the usual
// way for that request (on POSIX as the signal itself does, status 128 + n).
// Call once, first thing, before any other task exists.
void HandleStopRequests(std::function<void()> beforeExit);

// The system's temporary folder (TMPDIR or /tmp on POSIX, GetTempPathW on
// Windows), without a trailing separator.
std::string TempDir();

}  // namespace kelvora::platform
