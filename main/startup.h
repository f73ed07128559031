// The start-up sequence of the agent, run on the process's main task.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "conf/config.h"
#include "main/paths.h"
#include "platform/process.h"

namespace kelvora::shell {

// Runs the agent for the given arguments (without the program name) and
// gives the process's exit status. Fatal stops end the process inside.
int Main(const std::vector<std::string>& args);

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

// For a stop from outside, before the pending writes finish: spools the
// kept answers (see thread/kept.h).
void SpoolForStop();

// For a stop from outside: the status file is written a last time (every
// worker stopped, the day's counts kept for the next start), 2 s at most;
// after the pending writes, RemoveStatusIcon takes the icon away.
void StopStatus();
void RemoveStatusIcon();

}  // namespace kelvora::shell
