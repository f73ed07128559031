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

#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "log/attrs.h"
#include "log/level.h"

namespace kelvora::log {

// Appends "time=... level=... msg=..." for a record made at `t`.
void AppendRecordHead(std::string& out, std::chrono::system_clock::time_point t, Level level,
                      std::string_view msg);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A logger that drops everything until it is given a sink.
  Logger() = default;
  // `locking` says whether the logger serialises calls to the sink with its
  // own lock; a sink that takes one lock of its own per line (the rotating
  // writer) needs no second one.
  enum class Locking { Logger, BySink };
  Logger(int minLevel, Sink sink, Locking locking = Locking::Logger)
      : min_(minLevel), sink_(std::move(sink)), locking_(locking) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= min_; }
  int MinLevel() const { return min_; }

  template <class... Attrs>
  void Log(Level l, std::string_view msg, const Attrs&... attrs) {
    if (!Enabled(l)) return;
    // One buffer per thread, reused: a record costs no allocation.
    thread_local std::string line;
    line.clear();
    AppendRecordHead(line, std::chrono::system_clock::now(), l, msg);
    AppendAttrs(line, attrs...);
    line += '\n';
    if (locking_ == Locking::Logger) {
      std::lock_guard lock(mu_);
      sink_(line);
    } else {
      sink_(line);
    }
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }

  template <class... Attrs>
  void Debug(std::string_view msg, const Attrs&... attrs) { Log(Level::Debug, msg, attrs...); }
  template <class... Attrs>
  void Info(std::string_view msg, const Attrs&... attrs) { Log(Level::Info, msg, attrs...); }
  template <class... Attrs>
  void Warn(std::string_view msg, const Attrs&... attrs) { Log(Level::Warn, msg, attrs...); }
  template <class... Attrs>
  void Error(std::string_view msg, const Attrs&... attrs) { Log(Level::Error, msg, attrs...); }

 private:
  int min_ = INT_MAX;
  Sink sink_;
  Locking locking_ = Locking::Logger;
  std::mutex mu_;
};

}  // namespace kelvora::log
