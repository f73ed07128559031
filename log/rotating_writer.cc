#include "log/rotating_writer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/console.h"
#include "platform/dir.h"
#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/path.h"

namespace kelvora::log {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::string_view kTimeLayout = "YYYY-MM-DDThh-mm-ss.mmm";

bool digits(std::string_view s, std::size_t pos, std::size_t n, int lo, int hi) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

int number(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The middle part of a backup name: "2024-11-05T09-15-30.123". Being fixed
// width, these sort by time as plain text. Only a real calendar time counts,
// so a file that merely looks like a backup (February 30th) is never removed.
bool isBackupTime(std::string_view s) {
  if (s.size() != kTimeLayout.size()) return false;
  bool shape = digits(s, 0, 4, 0, 9999) && s[4] == '-' && digits(s, 5, 2, 1, 12) && s[7] == '-' &&
               digits(s, 8, 2, 1, 31) && s[10] == 'T' && digits(s, 11, 2, 0, 23) && s[13] == '-' &&
               digits(s, 14, 2, 0, 59) && s[16] == '-' && digits(s, 17, 2, 0, 59) && s[19] == '.' &&
               digits(s, 20, 3, 0, 999);
  return shape && number(s, 8, 2) <= daysInMonth(number(s, 0, 4), number(s, 5, 2));
}

}  // namespace

RotatingWriter::RotatingWriter(Options opts)
    : opts_(std::move(opts)), maxSize_(opts_.maxSizeMB > 0 ? opts_.maxSizeMB * kMiB : 100 * kMiB) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  dir_ = platform::DirName(opts_.filename);
  std::string base = platform::BaseName(opts_.filename);
  ext_ = platform::Extension(base);
  stem_ = base.substr(0, base.size() - ext_.size());
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(mu_);
    flushStopping_ = true;
  }
  flushCv_.notify_all();
  roomCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
  {
    std::lock_guard lock(cleanupMu_);
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

std::string RotatingWriter::BackupName(std::chrono::system_clock::time_point t) const {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  platform::LocalTime(secs, tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return platform::JoinPath(dir_, stem_ + buf + ext_);
}

bool RotatingWriter::Write(std::string_view record) {
  std::unique_lock lock(mu_);
  auto n = static_cast<std::int64_t>(record.size());
  if (n > maxSize_) return false;
  auto room = [&] {
    return pending_.empty() || pending_.size() + record.size() <= kMaxPending || writeThrough_ || flushStopping_ ||
           !flusher_.joinable();
  };
  if (!room()) {
    // The flusher stops gathering for a writer that waits.
    ++roomWaiters_;
    flushCv_.notify_one();
    roomCv_.wait(lock, room);
    --roomWaiters_;
  }
  if (writeFailed_.load(std::memory_order_relaxed)) {
    // A batch was lost; start again from a fresh look at the file.
    std::lock_guard io(ioMu_);
    (void)file_.close(opts_.filename);  // the failure is known already
    writeFailed_ = false;
  }
  if (!file_.valid() && !openExistingOrNew(record.size())) return false;
  if (size_ + n > maxSize_ && !rotate()) return false;
  bool wake = flusherIdle_;
  pending_.append(record);
  size_ += n;
  if (writeThrough_) {
    writePendingLocked();
    return true;
  }
  if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
  lock.unlock();
  if (wake) flushCv_.notify_one();
  return true;
}

void RotatingWriter::Flush() {
  std::lock_guard lock(mu_);
  writePendingLocked();
}

void RotatingWriter::WriteThrough() {
  std::lock_guard lock(mu_);
  writeThrough_ = true;
  writePendingLocked();
}

void RotatingWriter::writePendingLocked() {
  std::lock_guard io(ioMu_);
  if (pending_.empty()) return;
  if (file_.valid()) {
    if (platform::os::WriteAll(file_, pending_, opts_.filename)) writeFailed_ = true;
  }
  pending_.clear();
  roomCv_.notify_all();
}

void RotatingWriter::flushLoop() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    flusherIdle_ = true;
    flushCv_.wait(lock, [&] { return !pending_.empty() || flushStopping_; });
    flusherIdle_ = false;
    if (pending_.empty()) return;
    // Let more records gather; writers do not wake the flusher meanwhile.
    flushCv_.wait_for(lock, kGatherTime, [&] { return flushStopping_ || roomWaiters_ > 0; });
    if (pending_.empty()) continue;  // written by a rotation or Flush meanwhile
    batch.swap(pending_);
    // Taking ioMu_ before letting go of mu_ keeps batches in order: nobody
    // can write newer records before this batch.
    std::unique_lock io(ioMu_);
    lock.unlock();
    roomCv_.notify_all();
    if (file_.valid()) {
      if (platform::os::WriteAll(file_, batch, opts_.filename)) writeFailed_ = true;
    }
    io.unlock();
    batch.clear();
    if (batch.capacity() > (1u << 20)) batch.shrink_to_fit();
    lock.lock();
  }
}

bool RotatingWriter::openExistingOrNew(std::size_t n) {
  requestCleanup();
  auto st = platform::StatPathNoFollow(opts_.filename);
  if (!st) return false;
  if (!st->exists) return openNew();
  if (st->size + static_cast<std::int64_t>(n) >= maxSize_) return rotate();
  auto f = platform::os::OpenAppend(opts_.filename);
  if (!f) return openNew();
  std::lock_guard io(ioMu_);
  file_ = std::move(*f);
  size_ = st->size;
  return true;
}

bool RotatingWriter::openNew() {
  (void)platform::MakeDirs(dir_);
  // A new file of its own (never through a link planted at the name, never
  // over a file), with the permissions of the one it follows (a log kept
  // private stays private), else the mode the umask gives.
  auto st = platform::StatPathNoFollow(opts_.filename);
  if (!st) return false;
  unsigned mode = 0666;
  if (st->exists) {
    if (st->isRegular && st->mode != 0) mode = (st->mode & 0777) | 0200;  // never one it cannot write
    if (platform::os::Move(opts_.filename, BackupName(opts_.now()), platform::Existing::Replace)) return false;
  }
  // Others may read it while it is written (support opens the log).
  auto f = platform::os::CreateExclusive(opts_.filename, mode, platform::os::Hidden::No, platform::os::Readers::Yes);
  if (!f) return false;
  std::lock_guard io(ioMu_);
  file_ = std::move(*f);
  size_ = 0;
  return true;
}

bool RotatingWriter::rotate() {
  writePendingLocked();
  {
    std::lock_guard io(ioMu_);
    // A failed close can be the first word of lost records: said on the
    // console, the log's other sink.
    if (Error e = file_.close(opts_.filename)) platform::WriteStderr("log: " + e.Message() + "\n");
  }
  if (!openNew()) return false;
  requestCleanup();
  return true;
}

void RotatingWriter::requestCleanup() {
  if (opts_.maxBackups <= 0) return;
  std::lock_guard lock(cleanupMu_);
  if (cleanupPending_) return;
  cleanupPending_ = true;
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { cleanupLoop(); });
  cleanupCv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanupMu_);
  cleanupCv_.wait(lock, [&] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lock(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(lock, [&] { return cleanupPending_ || stopping_; });
    if (stopping_) return;
    cleanupPending_ = false;
    cleanupRunning_ = true;
    lock.unlock();
    cleanup();
    lock.lock();
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
}

void RotatingWriter::cleanup() {
  auto entries = platform::ListDir(dir_);
  if (!entries) return;
  std::vector<std::pair<std::string, std::string>> backups;  // time text, path
  const std::string head = stem_ + "-";
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir || e.infoErr) continue;
    const std::string& name = e.name;
    if (!name.starts_with(head)) continue;
    std::string_view rest = std::string_view(name).substr(head.size());
    if (rest.ends_with(ext_ + ".gz")) {
      rest.remove_suffix(ext_.size() + 3);
    } else if (rest.ends_with(ext_)) {
      rest.remove_suffix(ext_.size());
    } else {
      continue;
    }
    if (!isBackupTime(rest)) continue;
    backups.emplace_back(std::string(rest), platform::JoinPath(dir_, name));
  }
  if (static_cast<std::int64_t>(backups.size()) <= opts_.maxBackups) return;
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = static_cast<std::size_t>(opts_.maxBackups); i < backups.size(); ++i) {
    (void)platform::Remove(backups[i].second);
  }
}

}  // namespace kelvora::log
