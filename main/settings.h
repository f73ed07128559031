// `kelvora-tools settings`: the settings page (web/settings.h) for the
// loaded configuration, and the restart of its running agent once a change
// is saved.
#pragma once

#include <string>

namespace kelvora::shell {

// Prints and opens the page's address (with its one-use key), serves it
// until a change is saved or the key ends, and gives the exit status: 0
// when a change was saved, 1 otherwise.
int RunSettingsCommand(const std::string& configPath);

}  // namespace kelvora::shell
