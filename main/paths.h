// Where the agent's own files are, and the configuration record's stamp:
// what the start-up, check, its bundle and the settings command share.
#pragma once

#include <string>

#include "conf/config.h"
#include "platform/process.h"

namespace kelvora::shell {

// Writes the build's identity (release version, short commit hash) and the
// path the next load reads (empty: the default) into the configuration
// record, as every command that loads the configuration does first.
void StampConfig(conf::Config& cfg, const std::string& configPath);

// The log file of a loaded configuration: its file name, or one named after
// the executable in the user's own folder when that is empty.
// With Make::No (`check`) the user's folder is not made.
std::string LogFilePath(const conf::Config& cfg, platform::Make make = platform::Make::Yes);

// "<executable base name>-spool" beside the executable: where a stop puts
// the answers whose files could not be written yet, and from which the next
// start writes them. Empty when the executable's path is unknown.
std::string SpoolFolder();

// "<executable base name>.status.json" beside the executable: the running
// agent's state (thread/status.h). Empty when the executable's path is unknown.
std::string StatusFilePath();

}  // namespace kelvora::shell
