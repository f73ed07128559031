#include "platform/dir_watcher.h"

namespace kelvora::platform {

WatchItem DirWatcher::Next() {
  for (;;) {
    if (closed()) return WatchItem{};
    if (!queue_.empty()) {
      WatchItem item = std::move(queue_.front());
      queue_.pop_front();
      return item;
    }
    if (auto ends = read(queue_)) return std::move(*ends);
  }
}

void DirWatcher::Close() {
  if (!closed_.exchange(true)) wake();
}

}  // namespace kelvora::platform
