// A size-rotating log file writer.
//
// Every record reaches the writer as one Write of n bytes, handled under the
// writer's lock:
//  - a record larger than the maximum size is lost;
//  - with no file open: a clean-up is queued; a missing file is started
//    anew; an existing file whose size plus n reaches the maximum is rotated
//    first; otherwise it is opened for appending;
//  - a record that would take the open file past the maximum rotates first
//    (a record of exactly the remaining room is appended);
//  - rotating renames the file to "<stem>-YYYY-MM-DDThh-mm-ss.mmm<ext>" in
//    local time, starts an empty file with the old file's permissions and
//    queues a clean-up.
// Clean-up runs on the writer's own background task, keeps the `maxBackups`
// newest backups by the time in their names (0 keeps all) and ignores
// failures; a request made while one is pending is dropped.
//
// Records are handed to the file by the writer's flusher task: Write appends
// the record to a buffer and wakes the flusher, which lets records gather for
// at most kGatherTime and then writes them with one system call. Under load
// thousands of records share a write; a lone record reaches the file within
// a few milliseconds. Rotation writes the pending
// records to the old file first, so sizes and order are exact. Flush() writes
// what is pending; the process calls it before it exits. The records waiting
// for the flusher take at most kMaxPending bytes: a Write that would pass it
// waits until the flusher has taken them (a slow disk slows the loggers down;
// nothing is dropped, and a single larger record still goes alone).
//
// Failures are swallowed: the record is lost and the next Write starts again
// from the state the writer is in (a failed file write closes the file, so
// the next record looks at it afresh). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_handles.h"

namespace kelvora::log {

class RotatingWriter {
 public:
  static constexpr std::chrono::milliseconds kGatherTime{2};
  static constexpr std::size_t kMaxPending = std::size_t{256} << 10;

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::string filename;
    std::int64_t maxSizeMB = 0;   // 0 (or below): 100 MiB
    std::int64_t maxBackups = 0;  // 0 (or below): keep every backup
    Clock now;                    // empty: the system clock
  };

  explicit RotatingWriter(Options opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Returns false when the record was refused (too large, or no file could
  // be opened); a record accepted here can still be lost by a failed write.
  bool Write(std::string_view record);
  // Writes every accepted record to the file before returning.
  void Flush();
  // Flush, then write each later record before its Write returns.
  void WriteThrough();

  // Waits until no clean-up is pending or running (for tests and shutdown).
  void WaitForCleanup();

  std::int64_t MaxSize() const { return maxSize_; }
  // "<stem>-<local time>.<ms><ext>" beside the log file.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  bool openExistingOrNew(std::size_t n);
  bool openNew();
  bool rotate();
  void writePendingLocked();   // REQUIRES: mu_ held
  bool writeThrough_ = false;  // guarded by mu_
  void flushLoop();
  void requestCleanup();
  void cleanupLoop();
  void cleanup();

  Options opts_;
  std::int64_t maxSize_;
  std::string dir_, stem_, ext_;

  // Lock order: mu_ before ioMu_. mu_ guards the buffer and the size count;
  // ioMu_ guards the file while it is written, opened or rotated.
  std::mutex mu_;
  std::mutex ioMu_;
  platform::os::Handle file_;
  std::int64_t size_ = 0;
  std::string pending_;
  std::atomic<bool> writeFailed_{false};  // set by a failed file write
  bool flushStopping_ = false;
  bool flusherIdle_ = false;  // waiting for records; guarded by mu_
  std::condition_variable flushCv_;
  std::condition_variable roomCv_;  // the flusher took the pending records
  int roomWaiters_ = 0;             // Writes waiting for room; guarded by mu_
  std::thread flusher_;

  std::mutex cleanupMu_;
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace kelvora::log
