/*
 * Gives out queued items first and calls the platform's read only when the queue is empty, so both
 * Next variants loop between the two until an item or the deadline comes.
 */
#include "platform/dir_watcher.h"

#include <algorithm>
#include <cstdint>

namespace kelvora::platform {

WatchItem DirWatcher::Next() {
  for (;;) {
    if (auto item = queued()) return std::move(*item);
    if (auto ends = read(queue_, -1)) return std::move(*ends);
  }
}

std::optional<WatchItem> DirWatcher::NextWithin(std::chrono::milliseconds d) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + d;
  for (;;) {
    if (auto item = queued()) return item;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    // Clamped because a passed deadline gives a negative count, and -1 would mean no limit.
    if (auto ends = read(queue_, static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) return std::move(*ends);
    if (queue_.empty() && steady_clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<WatchItem> DirWatcher::queued() {
  // Tested before the queue, so items still queued at Close are dropped.
  if (closed()) return WatchItem{};
  if (queue_.empty()) return std::nullopt;
  WatchItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void DirWatcher::Close() {
  if (!closed_.exchange(true)) wake();
}

}  // namespace kelvora::platform
