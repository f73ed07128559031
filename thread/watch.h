// One watch of a POST_FILE worker's request folder.
//
// For every file that arrives (created in the folder or moved into it) the
// worker takes the folder's lock, matches the base name against its rules
// in order, waits until the file's size has been seen unchanged, logs the
// arrival at the rule's level, uploads it when the rule names a content type
// (the answer becomes response files), and moves it into the request backup
// folder when one is set. A file whose size never settles within the
// attempts is not uploaded and stays; a file whose backup copy could not be
// written stays too, so nothing leaves the folder without a copy.
#pragma once

#include <cstdint>
#include <utility>

#include "conf/config.h"
#include "platform/dir_watcher.h"
#include "thread/supervisor.h"

namespace kelvora::thread {

// Runs until the watch ends; gives the retry flag (true only when the watcher
// reported an error and exit_on_error is off) and the watch's error.
std::pair<bool, Error> httpPostFile(const conf::Thread& t, const FolderLock& lock);

// The state one watch shares with its per-file handler.
struct WatchState {
  Error err;
  std::int64_t seqNo = 0;
};

// The first rule whose prefix and extension (dot included, byte for byte)
// match the file's base name, or null; logs each rule tried at Debug.
const conf::FileInfo* findRule(const conf::Thread& t, const std::string& path);

// Handles one Create event; true when the watch must stop.
bool handleRequestFile(const FolderLock& lock, const platform::WatchItem& event, const conf::Thread& t,
                       WatchState& state);

}  // namespace kelvora::thread
