// One watch of a POST_FILE worker's request folder.
//
// For every file that arrives (created in the folder or moved into it) the
// worker takes the folder's lock, matches the base name against its rules
// in order, waits until the file's size has been seen unchanged, logs the
// arrival at the rule's level, uploads it when the rule names a content type
// (the answer becomes response files), and moves it into the request backup
// folder when one is set.
//
// Nothing leaves the folder without a copy: the backup copy holds exactly the
// bytes that were sent and is complete on disk before the request file is
// removed; a file whose size never settles, whose upload failed or whose copy
// could not be written stays. A file replaced or rewritten while it was
// uploaded stays as a new arrival and is taken again at its next change. When
// the watch starts, and whenever the system reports lost changes, the folder
// is read and every matching file not yet handled is taken, oldest first.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "conf/config.h"
#include "platform/clock.h"
#include "platform/dir_watcher.h"
#include "thread/supervisor.h"

namespace kelvora::thread {

// Runs until the watch ends; gives the retry flag (true only when the watcher
// reported an error and exit_on_error is off) and the watch's error.
std::pair<bool, Error> WatchRequestFolder(const conf::Thread& t, const FolderLock& lock,
                                    platform::Clock& clock = platform::RealClock());

// A file as it was when handled: a later rescan does not take it again
// unless it has changed since.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t modTimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The state one watch shares with its per-file handler.
struct WatchState {
  Error err;
  std::int64_t seqNo = 0;
  platform::Clock* clock = &platform::RealClock();
  std::map<std::string, FileStamp> handled;  // files handled that stayed in the folder
  std::set<std::string> changed;             // replaced while uploaded: any change of theirs is an arrival
};

// The first rule whose prefix and extension (dot included, byte for byte)
// match the file's base name, or null; logs each rule tried at Debug.
const conf::FileInfo* findRule(const conf::Thread& t, const std::string& path);

// Handles one Create event (or a file found by reading the folder); true
// when the watch must stop.
bool handleRequestFile(const FolderLock& lock, const platform::WatchItem& event, const conf::Thread& t,
                       WatchState& state);

// Reads the request folder and handles every file that matches a rule and
// was not handled yet, oldest first; true when the watch must stop.
bool rescanRequestFolder(const FolderLock& lock, const conf::Thread& t, WatchState& state);

// Marks a file in a worker's request folder as handled as it is now, so
// that no watch of that worker takes it unless it changes (a stale request
// the start-up check had to leave in place is not uploaded).
void markHandled(const std::string& title, const std::string& path);

// Writes a backup copy of a request file into `folderBak` under its base
// name, or when that name is taken under "<stem>_<n><ext>" with the first
// free n from 2; gives the path written.
Result<std::string> writeBackupCopy(const std::string& folderBak, const std::string& base, std::string_view content,
                                    unsigned mode);

}  // namespace kelvora::thread
