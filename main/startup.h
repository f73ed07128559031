// The start-up sequence of the agent, run on the process's main task.
#pragma once

#include <string>
#include <vector>

namespace kelvora::shell {

// Runs the agent for the given arguments (without the program name) and
// gives the process's exit status. Fatal stops end the process inside.
int Main(const std::vector<std::string>& args);

}  // namespace kelvora::shell
