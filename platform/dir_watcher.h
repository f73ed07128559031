// A directory change watcher for one folder (not its subfolders' contents).
//
// Next() hands over one item at a time and reads nothing from the system
// while the caller is busy, so changes pile up in the system's own queue;
// when that overflows the loss is reported as an error. Items:
//  - an event: the full path (folder joined with the name) and a set of
//    operations; a file created in the folder or moved into it is Create;
//  - an error: a failed read of changes, or the watched folder itself
//    removed, moved away or unmounted;
//  - Lost: changes were lost because the system's queue overflowed (the
//    watch goes on; the folder has to be read again to find what was missed);
//  - Closed: the watcher was closed (both queues end together, and only
//    then).
// Close() may be called from any task and in any state, more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace kelvora::platform {

enum WatchOp : unsigned { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

struct WatchItem {
  enum class Kind { Event, Error, Lost, Closed };
  Kind kind = Kind::Closed;
  std::string path;  // Event
  unsigned ops = 0;  // Event: WatchOp bits
  Error err;         // Error, Lost

  static WatchItem Change(std::string path, unsigned ops) {
    WatchItem item;
    item.kind = Kind::Event;
    item.path = std::move(path);
    item.ops = ops;
    return item;
  }
  static WatchItem Failure(Error e) {
    WatchItem item;
    item.kind = Kind::Error;
    item.err = std::move(e);
    return item;
  }
  static WatchItem Loss(Error e) {
    WatchItem item = Failure(std::move(e));
    item.kind = Kind::Lost;
    return item;
  }
};

class DirWatcher {
 public:
  static Result<std::unique_ptr<DirWatcher>> New();
  virtual ~DirWatcher() = default;
  // Watches `folder` (all kinds of change, not recursive).
  virtual Error Add(const std::string& folder) = 0;
  // Blocks until the next item.
  WatchItem Next();
  // The next item if one comes within `d` (0: only one already there or
  // waiting in the system's queue), else none.
  std::optional<WatchItem> NextWithin(std::chrono::milliseconds d);
  void Close();

 protected:
  bool closed() const { return closed_.load(); }

 private:
  // Waits for the system's next changes, for at most `timeoutMs` (-1: no
  // limit), and queues their items; gives an item that ends this Next at
  // once (a failure), or Closed when woken by Close. Called only while the
  // queue is empty.
  virtual std::optional<WatchItem> read(std::deque<WatchItem>& queue, int timeoutMs) = 0;
  // Ends a read under way from another task.
  virtual void wake() = 0;

  // Closed once closed, else the first item already read, if any.
  std::optional<WatchItem> queued();

  std::atomic<bool> closed_{false};
  std::deque<WatchItem> queue_;  // read from the system, not yet given out
};

}  // namespace kelvora::platform
