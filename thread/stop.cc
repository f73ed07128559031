/*
 * Keeps one process-wide gate under one mutex, where the workers and the stopping task meet. A
 * stop has two steps: stopping refuses new exchanges and closes the watchers, while pauses go on
 * until woken is set, which leaves room between them to wait for underWay to reach 0. The waiters
 * share one condition variable, so each checks its own condition again.
 */
#include "thread/stop.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace kelvora::thread {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  bool woken = false;
  int underWay = 0;
  std::set<platform::DirWatcher*> watchers;
};
Gate& gate() {
  static auto* g = new Gate;  // used until the process ends
  return *g;
}

}  // namespace

void BeginStop() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.stopping = true;
  // Closed under the lock: a registration's destructor has to wait for it, so no watcher is erased
  // during the loop.
  for (platform::DirWatcher* w : g.watchers) w->Close();
  g.changed.notify_all();
}

bool StopBegun() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  return g.stopping;
}

void WakeWorkers() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.woken = true;
  g.changed.notify_all();
}

void ResumeWorkers() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.stopping = false;
  g.woken = false;
}

void WaitUntilStopOr(const std::function<bool()>& done) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  // done runs with the mutex held, so it must not call back into this gate.
  g.changed.wait(lock, [&] { return g.stopping || done(); });
}

void NotifyStopWaiters() {
  Gate& g = gate();
  // Without the lock, a notice could fall between a waiter's check of done and its sleep, and be
  // lost.
  std::lock_guard lock(g.mu);
  g.changed.notify_all();
}

bool WaitExchanges(std::chrono::milliseconds limit) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  return g.changed.wait_for(lock, limit, [&] { return g.underWay == 0; });
}

Exchange::Exchange() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (g.stopping) return;
  admitted_ = true;
  ++g.underWay;
}

Exchange::~Exchange() {
  if (!admitted_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (--g.underWay == 0) g.changed.notify_all();
}

bool Pause(std::chrono::milliseconds d) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  return !g.changed.wait_for(lock, d, [&] { return g.woken; });
}

WatcherRegistration::WatcherRegistration(platform::DirWatcher* w) : w_(w) {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.watchers.insert(w_);
  // BeginStop's loop has already run and would miss this watcher.
  if (g.stopping) w_->Close();
}

WatcherRegistration::~WatcherRegistration() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.watchers.erase(w_);
}

}  // namespace kelvora::thread
