// The workers' stop: how a stop or a change of settings takes the workers
// down without losing a request or an answer.
//
// BeginStop closes the gate: no exchange with the service starts from then
// on, and every request folder's watch ends. An exchange already under way
// goes on to its end (bounded by its time-out) and its answer is written,
// or kept when it cannot be. Once WaitExchanges has seen none under way, the
// caller keeps what is owed (the kept answers' spool) and WakeWorkers ends
// the workers' pauses. ResumeWorkers opens the gate again for the next
// workers (a change of settings). Any task may call these.
#pragma once

#include <chrono>
#include <functional>

#include "platform/dir_watcher.h"

namespace kelvora::thread {

void BeginStop();
bool StopBegun();
// Ends the workers' pauses (Pause gives false from then on).
void WakeWorkers();
// Opens the gate again: a new set of workers may run.
void ResumeWorkers();

// Waits until a stop has begun or `done` holds; `done` is asked again at
// each NotifyStopWaiters.
void WaitUntilStopOr(const std::function<bool()>& done);
void NotifyStopWaiters();

// Waits until no exchange is under way, for at most `limit`; true when none is.
bool WaitExchanges(std::chrono::milliseconds limit);

// One exchange with the service, from the moment it is decided until its
// answer is written or kept. Not admitted once a stop has begun.
class Exchange {
 public:
  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

// Waits `d` unless the workers are woken for a stop; false when they are.
bool Pause(std::chrono::milliseconds d);

// A request folder's watcher, closed by BeginStop, for the registration's
// life (a watch that begins after the stop began is closed at once).
class WatcherRegistration {
 public:
  explicit WatcherRegistration(platform::DirWatcher* w);
  ~WatcherRegistration();
  WatcherRegistration(const WatcherRegistration&) = delete;
  WatcherRegistration& operator=(const WatcherRegistration&) = delete;

 private:
  platform::DirWatcher* w_;
};

}  // namespace kelvora::thread
