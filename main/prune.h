// Pruning of backup folders: each is trimmed to its maximum file count,
// oldest files first (by modification time), once at start and then once in
// the hour from 05:00 local time.
//
// The task sleeps 3630 s between wake-ups (an hour and thirty seconds, so at
// most one wake-up falls into any 05 hour; the wake-up times drift by 30 s
// each). The clock and the sleep are injected so the schedule can be stepped
// in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace kelvora::shell {

// One prune: walks the folder recursively without following links, counts
// every file (subfolders' files included; folders themselves are never
// removed) and removes the oldest n - maxFileCount. Failed removals are
// ignored; entries that cannot be examined are logged at Debug and skipped.
void deleteBakFiles(const std::string& folderBak, std::int64_t maxFileCount);

struct PruneSchedule {
  std::function<int()> localHour;                   // hour of the local time now
  std::function<void(std::chrono::seconds)> sleep;  // blocks the task
  std::function<void()> prune;                      // one prune of the folder
};
inline constexpr std::chrono::seconds kPruneSleep{3630};

// The task: prune now, then forever sleep and prune when the hour is 5.
// `wakeups` bounds the loop for tests (negative: no bound).
void runPruneTask(const PruneSchedule& s, long wakeups = -1);

// The schedule of the real clock for one folder.
PruneSchedule systemPruneSchedule(const std::string& folderBak, std::int64_t maxFileCount);

}  // namespace kelvora::shell
