// One watch of a POST_FILE worker's request folder.
//
// For every file that arrives (created in the folder or moved into it) the
// worker matches the base name against its rules in order and waits until
// the file's size has been seen unchanged; then, under the folder's lock, it
// logs the arrival at the rule's level, uploads it when the rule names a
// content type (the answer becomes response files), and moves it into the
// request backup folder when one is set. All requests waiting in the folder
// settle together on one clock (a burst waits one settle, not one each);
// they are sent one after another, in arrival order, one upload of a folder
// at a time, and a request that keeps changing holds back none of the others.
//
// A request its writer still holds open (Windows: the read shares the file
// with no writer) is not finished: it is tried again every second, others
// going on meanwhile, and reported after 10 minutes. Nothing cut short is
// ever sent.
//
// Nothing leaves the folder without a copy: the backup copy holds exactly the
// bytes that were sent and is complete on disk before the request file is
// removed; a file whose size never settles, whose upload failed or whose copy
// could not be written stays, and is taken again at its next change (a new
// size or modification time), as is a file replaced or rewritten while it was
// uploaded. When the watch starts, and whenever the system reports lost
// changes, the folder is read and every matching file not yet handled is
// taken, oldest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "conf/config.h"
#include "platform/clock.h"
#include "platform/dir_watcher.h"
#include "thread/folder_lock.h"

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

// A request waiting for its size to settle: the settle's attempts, each on
// its own steps of the watch's one clock.
struct Waiting {
  std::uint64_t order = 0;  // arrival order
  const conf::FileInfo* rule = nullptr;
  std::int64_t attempt = 0;
  std::int64_t prevSize = -1;
  std::chrono::steady_clock::time_point due;  // its next attempt
  // Held open by its writer since then (Windows), and whether that has been
  // reported as long.
  std::optional<std::chrono::steady_clock::time_point> heldSince;
  bool heldLong = false;
};

// The state one watch shares with its per-file handling.
struct WatchState {
  Error err;
  std::int64_t seqNo = 0;
  platform::Clock* clock = &platform::RealClock();
  std::map<std::string, FileStamp> handled;  // files handled that stayed in the folder
  // Handled files that were not sent (refused, failed, unsettled, or
  // replaced while uploaded): their next change is a new arrival.
  std::set<std::string> again;
  std::map<std::string, Waiting> waiting;  // arrived, size not settled yet
  std::uint64_t arrivals = 0;
};

// The first rule whose prefix and extension (dot included, byte for byte)
// match the file's base name, or null; logs each rule tried at Debug.
const conf::FileInfo* findRule(const conf::Thread& t, const std::string& path);

// Handles one Create event to its end on its own, with the watch's steps
// (its pauses on the state's clock, the lock for the send); true when the
// watch must stop. The watch settles all waiting requests together.
bool handleRequestFile(const FolderLock& lock, const platform::WatchItem& event, const conf::Thread& t,
                       WatchState& state);

// A file that arrived (created, moved in, found by reading the folder, or a
// request not sent that changed): when a rule matches it starts waiting for
// its size to settle. Gives whether it waits.
bool arriveRequest(const conf::Thread& t, const std::string& path, WatchState& state);

// Runs every waiting request's attempt that is due, in arrival order, and
// sends each request whose size has settled at once, under the lock (one
// upload of a folder at a time); true when the watch must stop.
bool settleWaiting(const FolderLock& lock, const conf::Thread& t, WatchState& state);

// Reads the request folder: every file that matches a rule and was not
// handled yet (or has changed since) arrives, oldest first.
void rescanRequestFolder(const conf::Thread& t, WatchState& state);

// Marks a file in a worker's request folder as handled as it is now, so
// that no watch of that worker takes it unless it changes (a stale request
// the start-up check had to leave in place is not uploaded).
void markHandled(const std::string& title, const std::string& path);

// Writes a backup copy of a request file into `folderBak` under its base
// name, or when that name is taken under "<stem>_<n><ext>" with the first
// free n from 2; gives the path written. With SameCopy::Reuse a copy with
// the same bytes already under one of those names is taken instead (a
// request that could not be removed is not copied again at every start).
enum class SameCopy { Write, Reuse };
Result<std::string> writeBackupCopy(const std::string& folderBak, const std::string& base, std::string_view content,
                                    unsigned mode, SameCopy same = SameCopy::Write);

}  // namespace kelvora::thread
