// `kelvora-tools settings`: the settings page (web/settings.h) for the
// loaded configuration, and the running agent's taking in of the change
// once it is saved.
#pragma once

#include <string>

namespace kelvora::shell {

// Prints and opens the page's address (with its one-use key), serves it
// until a change is saved or the key ends, and gives the exit status: 0
// when a change was saved, 1 otherwise.
int RunSettingsCommand(const std::string& configPath);

// A file's path as a file: URL (separators as "/", every byte outside
// [A-Za-z0-9/:._-~] as %XX).
std::string FileURL(const std::string& path);

}  // namespace kelvora::shell
