// The running process: its executable and the system folders it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvora::platform {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// The command line's arguments after the program's name, in UTF-8. Windows:
// read from the command line as the system keeps it (UTF-16), so a path in
// Japanese arrives whole whatever the code page (`argv` would carry it in
// the code page, with what it cannot hold replaced); POSIX: `argv` as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Starts the program at `path` without arguments and without a shell, and
// does not wait for it.
Error StartProcess(const std::string& path);

// Requests to stop from outside (POSIX: SIGINT, SIGTERM and SIGHUP; Windows:
// Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown events)
// run `beforeExit` in a task of their own, then end the process the usual
// way for that request (on POSIX as the signal itself does, status 128 + n).
// Call once, first thing, before any other task exists.
void HandleStopRequests(std::function<void()> beforeExit);

// Requests for new settings from another process of this user
// (RequestRestart; POSIX: SIGUSR1, Windows: a named event of this process)
// run `restart` on a task of its own, every time one comes: it must only
// ask, not wait. Call once, first thing, beside HandleStopRequests.
void HandleRestartRequests(std::function<void()> restart);
// Asks the process `pid` (an agent of this user) to take in new settings.
Error RequestRestart(std::int64_t pid);

// The system's temporary folder (TMPDIR or /tmp on POSIX, GetTempPathW on
// Windows), without a trailing separator.
std::string TempDir();

// This process's id.
std::int64_t CurrentProcessId();

// A folder only this user can write, for what must not lie in a shared
// folder (the instance locks, the default log file, the update's files).
// POSIX: `State` is ${XDG_STATE_HOME:-$HOME/.local/state}/kelvora-tools.
// `Locks` is <home>/.local/state/kelvora-tools with the home folder the
// system's user database names, whatever the environment says: every agent
// of this user finds the same locks, however it was started. Made with mode
// 0700; used only when it is a real folder (not a link) owned by this user
// that no one else may write; an error says why not. Windows: the user's own
// temporary folder. With Make::No nothing is created (for a reader such as
// `check`): a state folder that does not exist yet is given as it would be
// made.
enum class PrivateUse { State, Locks };
enum class Make { Yes, No };
Result<std::string> PrivateFolder(PrivateUse use, Make make = Make::Yes);

}  // namespace kelvora::platform
