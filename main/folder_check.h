// Start-up checks of the terminal's shared folders, run on the main task
// before any worker or pruning task exists.
//
// For every configured thread, in configuration order (threads the
// supervisor will not start included): log its record, check that its
// request folder is a reachable folder, clear stale request files from it
// (each copied into the request backup folder first when one is set; one
// without a complete copy stays and is not uploaded), check its
// response folder, make its backup folders when they do not exist (they are
// the agent's own; the terminal's folders are never made), and collect them
// into the table that the pruning tasks work from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"

namespace kelvora::shell {

// Backup folder → maximum file count, in first-seen order; a folder text
// appears once, with the count of its first appearance (paths are taken
// exactly as configured).
using BackupTable = std::vector<std::pair<std::string, std::int64_t>>;

struct FolderCheckResult {
  BackupTable table;
  // Set when a folder was not accessible: the message box has been closed
  // and the process must end with this status.
  std::optional<int> exitStatus;
};

// The request files in the request folders when the program started (path
// → size and modification time), taken before the update question: only
// these are stale. One that arrives later, or changes, is a request.
using StartingRequests = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
StartingRequests RequestsAtStart(const conf::Config& cfg);

// `answered`: request files whose answers were spooled at the last stop
// (they were sent; their records say so). `atStart`, when given: only those
// files are stale.
// With StaleRequests::Keep (new settings in a running agent) the request
// folders' files are requests still waiting, not left over: they stay.
enum class StaleRequests { Clear, Keep };
FolderCheckResult checkFolders(const conf::Config& cfg, const std::set<std::string>& answered = {},
                               StaleRequests stale = StaleRequests::Clear, const StartingRequests* atStart = nullptr);

// "OQSネットワークフォルダにアクセスできません。\n（<path>）\nOQS端末を確認してください。"
std::string folderMessage(const std::string& path);

}  // namespace kelvora::shell
