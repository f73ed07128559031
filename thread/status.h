// The agent's live state, in one place: what each worker is doing, and the
// requests that were not sent. The console title, `check` and the status
// file beside the program are views of it.
//
// Workers report their outcomes (any task may call); StartStatusFile writes
// the state into a file through the durable write when it changes (at most
// once a second, nothing at rest) and shows it in the console's title and
// the notification area's icon, until StopStatusFile. The counts of the
// day start again at local midnight; a start within the same day goes on
// from the counts its status file holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/tray_icon.h"
#include "thread/status_model.h"

namespace kelvora::thread {

void StatusSetAgent(std::int64_t pid, const std::string& version, const std::string& config);
// What the agent does now before its workers run (empty: nothing of the
// kind); shown yellow, as the summary's line.
void StatusSetActivity(const std::string& text);
void StatusWorkerStarting(const std::string& title, const std::string& type);
void StatusWorkerStopped(const std::string& title);
// New settings: the workers not among `titles` are no longer shown.
void StatusKeepWorkers(const std::set<std::string>& titles);
// A worker that waits for work (an upload worker's watch has begun): `ok`
// unless it has failed since it started.
void StatusWorkerReady(const std::string& title);
// An exchange that went through: `sent` request files, `written` response files.
void StatusSuccess(const std::string& title, std::int64_t sent, std::int64_t written);
// Called (on the reporting task) at each worker's first success since it
// started (new settings start it again); set before
// the workers start.
void SetFirstSuccessHook(std::function<void(const std::string& title)> hook);
void StatusFailure(const std::string& title, const Error& err);
// A request file whose upload failed and that stays in its folder, until it leaves.
void StatusNotSent(const std::string& file, const std::string& reason);
void StatusRequestGone(const std::string& file);

AgentStatus StatusSnapshot();

// For tests: the time the state reads, in seconds since 1970 (0: the
// system's), and one look of the file's writer at what time alone changes
// (true: the file is written again).
void SetStatusTimeForTesting(std::int64_t t);
bool StatusCatchUpForTesting();

// The state at a glance: green (all well), yellow (a worker has failed),
// red (a worker has failed for 5 minutes, or a request was not sent), and
// one line in Japanese for the console title.
enum class Glance { Green, Yellow, Red };
struct Summary {
  Glance level = Glance::Green;
  std::string line;
};
Summary Summarize(const AgentStatus& s);
// What a worker of this type does, as the staff say it (応答の受信 for
// GET_FILE, 要求の送信 for POST_FILE).
std::string WorkerKindName(std::string_view type);

// Writes the state to `path` whenever it changes, at most once a second, and
// shows its summary as the console's title and in the notification area
// (`places`: what the icon's menu opens). The day's counts that a file
// left at `path` holds for today are taken over by the workers of the same
// title and type as they start.
void StartStatusFile(const std::string& path, const platform::TrayPlaces& places);
// Marks every worker stopped, writes the file a last time, removes the icon
// and stops (the agent's own end).
void StopStatusFile();
// The same for a stop from outside, which must be quick: the last write is
// waited for `bound` at most; RemoveStatusIcon then takes the icon away.
void StopStatusWrites(std::chrono::milliseconds bound);
void RemoveStatusIcon();

}  // namespace kelvora::thread
