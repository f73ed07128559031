// One agent per configuration file and per request folder.
//
// Two agents on one configuration (a start at logon and a double-click) or
// on one request folder would both upload every request: the second start
// is refused before it sends anything. The locks are the platform's
// (platform/instance_lock.h) and live as long as the process, but for a
// request folder that new settings no longer watch.
#pragma once

#include <optional>
#include <string>

#include "conf/config.h"

namespace kelvora::shell {

// The lock key of a configuration file and of a request folder.
std::string ConfigLockKey(const std::string& configPath);
std::string RequestFolderLockKey(const std::string& folder);

// Takes the lock of the loaded configuration file and, with
// `requestFolders`, those of the POST_FILE workers' request folders. When
// another agent holds one: an error box and the same words on standard
// error say that the tool is already running, and the exit status (1) comes
// back. A lock that cannot be taken at all (no temporary folder) is only
// reported on standard error: the agent runs.
std::optional<int> ClaimInstance(const conf::Config& cfg, bool requestFolders);

// New settings: takes the locks of the request folders `cfg` watches (each
// before any old one is given back), then gives back those of folders no
// longer watched. Another agent's folder: as ClaimInstance.
std::optional<int> ClaimRequestFoldersAgain(const conf::Config& cfg);

}  // namespace kelvora::shell
