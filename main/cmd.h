// The command line: a table of command words (run, the default; check; settings; enc/dec; version;
// help, which prints the table).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvora::shell {

// Reads the command line (arguments after the program name). Either gives
// the configuration path for the start-up (possibly empty: the default) or,
// when the command is finished, the process's exit status in `exitStatus`.
// Writes `version` output to standard output and usage texts to standard
// error. enc/dec load the configuration and convert the file; their failures
// are fatal stops.
struct CmdResult {
  std::optional<int> exitStatus;
  std::string configPath;
};
CmdResult initCmd(const std::vector<std::string>& args);

}  // namespace kelvora::shell
