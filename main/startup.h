// The start-up sequence of the agent, run on the process's main task.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "conf/config.h"
#include "platform/process.h"

namespace kelvora::shell {

// Runs the agent for the given arguments (without the program name) and
// gives the process's exit status. Fatal stops end the process inside.
int Main(const std::vector<std::string>& args);

// Writes the build's identity (release version, short commit hash) and the
// path the next load reads (empty: the default) into the configuration
// record, as every command that loads the configuration does first.
void StampConfig(conf::Config& cfg, const std::string& configPath);

// The log file of a loaded configuration: its file name, or one named after
// the executable in the user's own folder when that is empty.
// With Make::No (`check`) the user's folder is not made.
std::string LogFilePath(const conf::Config& cfg, platform::Make make = platform::Make::Yes);

// A request for new settings (the settings page saved them), from any
// task: the workers finish the exchanges under way and write their answers,
// then stop; the configuration is read again and new workers start. The
// process, its locks, its icon, its log and the day's counts go on, and the
// requests waiting in the folders stay for the new workers. Requests that
// come while one is under way are one change; after a stop began, nothing.
void RequestNewSettings();
// The stop from outside, begun once: no exchange starts from now on, and
// new settings are no longer applied. Waits at most `limit` for the
// exchanges under way to end; true when they have.
bool BeginStopForExit(std::chrono::milliseconds limit);

// "<executable base name>-spool" beside the executable: where a stop puts
// the answers whose files could not be written yet, and from which the next
// start writes them. Empty when the executable's path is unknown.
std::string SpoolFolder();
// For a stop from outside, before the pending writes finish: spools the
// kept answers (see thread/kept.h).
void SpoolForStop();

// "<executable base name>.status.json" beside the executable: the running
// agent's state (thread/status.h). Empty when the executable's path is unknown.
std::string StatusFilePath();
// For a stop from outside: the status file is written a last time (every
// worker stopped, the day's counts kept for the next start), 2 s at most;
// after the pending writes, RemoveStatusIcon takes the icon away.
void StopStatus();
void RemoveStatusIcon();

}  // namespace kelvora::shell
