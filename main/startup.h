// The start-up sequence of the agent, run on the process's main task.
#pragma once

#include <string>
#include <vector>

#include "conf/config.h"

namespace kelvora::shell {

// Runs the agent for the given arguments (without the program name) and
// gives the process's exit status. Fatal stops end the process inside.
int Main(const std::vector<std::string>& args);

// The log file of a loaded configuration: its file name, or one named after
// the executable in the temporary folder when that is empty.
std::string LogFilePath(const conf::Config& cfg);

// "<executable base name>-spool" beside the executable: where a stop puts
// the answers whose files could not be written yet, and from which the next
// start writes them. Empty when the executable's path is unknown.
std::string SpoolFolder();
// For a stop from outside, before the pending writes finish: spools the
// kept answers (see thread/kept.h).
void SpoolForStop();

}  // namespace kelvora::shell
