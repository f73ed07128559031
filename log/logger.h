// Structured text loggers.
//
// A record is one line:
//   time=2024-11-05T09:15:30.123+09:00 level=INFO msg=<message> key=value ...
// in local time (milliseconds truncated; "Z" for a zero offset), with keys,
// message and values under the text rules and value forms of base/format.h.
// A logger drops records below its minimum level without formatting them;
// otherwise it formats the whole line and writes it with one write under its
// own lock, so records of concurrent tasks never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/attrs.h"
#include "log/level.h"

namespace kelvora::log {

// Appends "time=... level=... msg=..." for a record made at `t`.
void AppendRecordHead(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg);

namespace detail {
// Where stack texts were left out of a record being formatted: the offset
// in the line and the error whose full text belongs there.
using Holes = std::vector<std::pair<std::size_t, kelvora::Error>>;
// While one is alive on a task, AppendErrorText leaves stack texts as holes
// in `holes` (null: it writes them in place).
class CollectHoles {
 public:
  explicit CollectHoles(Holes* holes);
  ~CollectHoles();
  CollectHoles(const CollectHoles&) = delete;
  CollectHoles& operator=(const CollectHoles&) = delete;

 private:
  Holes* prev_;
};
class LateRecords;
}  // namespace detail

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A logger that drops everything until it is given a sink.
  Logger();
  // `locking` says whether the logger serialises calls to the sink with its
  // own lock; a sink that takes one lock of its own per line (the rotating
  // writer) needs no second one.
  enum class Locking { Logger, BySink };
  // With StackTexts, the full text of a stack-carrying error (ErrorText) is
  // made by a task of the logger's own: the first one loads the symbol
  // tables, which takes long, and the caller may hold a lock meanwhile. The
  // record goes to the sink from that task; the records that follow it wait
  // behind it, so the sink still sees every record in the order logged.
  enum class Deferral { None, StackTexts };
  Logger(int minLevel, Sink sink, Locking locking = Locking::Logger, Deferral deferral = Deferral::None);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level l) const { return static_cast<int>(l) >= min_; }
  int MinLevel() const { return min_; }

  template <class... Attrs>
  void Log(Level l, std::string_view msg, const Attrs&... attrs) {
    if (!Enabled(l)) return;
    // One buffer per thread, reused: a record costs no allocation.
    thread_local std::string line;
    line.clear();
    detail::Holes holes;
    {
      detail::CollectHoles collect(deferring_.load(std::memory_order_relaxed) ? &holes : nullptr);
      AppendRecordHead(line, std::chrono::system_clock::now(), l, msg);
      AppendAttrs(line, attrs...);
    }
    line += '\n';
    if (!late_ || !queueLate(line, holes)) write(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }

  // Returns once every record handed to the logger's own task is in the
  // sink, or after `limit`.
  void Drain(std::chrono::milliseconds limit);
  // From now on stack texts are made by the caller (a process about to end).
  void StopDeferring() { deferring_ = false; }

  template <class... Attrs>
  void Debug(std::string_view msg, const Attrs&... attrs) {
    Log(Level::Debug, msg, attrs...);
  }
  template <class... Attrs>
  void Info(std::string_view msg, const Attrs&... attrs) {
    Log(Level::Info, msg, attrs...);
  }
  template <class... Attrs>
  void Warn(std::string_view msg, const Attrs&... attrs) {
    Log(Level::Warn, msg, attrs...);
  }
  template <class... Attrs>
  void Error(std::string_view msg, const Attrs&... attrs) {
    Log(Level::Error, msg, attrs...);
  }

 private:
  friend class detail::LateRecords;
  // Queues the record behind the ones waiting for their stack texts, or as
  // the first of them; false when it can go to the sink at once.
  bool queueLate(const std::string& line, detail::Holes& holes);
  void write(std::string_view line) {
    if (locking_ == Locking::Logger) {
      std::lock_guard lock(mu_);
      sink_(line);
    } else {
      sink_(line);
    }
  }

  int min_ = INT_MAX;
  Sink sink_;
  Locking locking_ = Locking::Logger;
  std::mutex mu_;
  std::atomic<bool> deferring_{false};
  std::unique_ptr<detail::LateRecords> late_;
};

}  // namespace kelvora::log
