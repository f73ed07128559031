// Process-wide logging: the console logger (standard output, INFO and up)
// and the file logger (the size-rotating log file, at the configured level).
//
// Init creates both; before it both drop every record. Debug/Info/Warn/Error
// offer one record to the console logger first, then to the file logger;
// each applies its own minimum level. Events that belong in the log file
// only go through fileLogger() directly. Logging never fails visibly: a
// record the file cannot take is lost and the console is not affected.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "log/logger.h"

namespace kelvora::log {

struct Settings {
  std::string filename;         // placeholders already replaced; empty: default
  std::int64_t maxSizeMB = 0;   // 0: 100 MiB
  std::int64_t maxBackups = 0;  // 0: keep every backup
  int fileLevel = 4;            // minimum level of the file logger
};

// Creates both loggers. Runs once on the start-up task before other tasks
// log. The writer is never closed.
void Init(const Settings& s);

// Writes every record the file logger has accepted; called before the
// process exits (also registered with atexit by Init).
void Flush();
// Flush, and from now on every record is written to the file before its
// logging call returns; returns once the records being offered to both
// loggers are in the file (at most 1 s), for a process about to end.
void FlushForExit();

Logger& consoleLogger();
Logger& fileLogger();

// Marks a record offered to both loggers, so that a process about to end
// waits until the record it has shown on the console is in the file too.
struct InFlight {
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Whether the process has begun to end (FlushForExit).
bool Stopping();

// One record to both loggers: the console first, except once the process
// is ending, when the file comes first, so that a record on the console is
// always in the file too (a record cut off by the end is in neither, or in
// the file alone).
template <class F>
void toBoth(F&& write) {
  InFlight inFlight;
  if (Stopping()) {
    write(fileLogger());
    write(consoleLogger());
  } else {
    write(consoleLogger());
    write(fileLogger());
  }
}

template <class... Attrs>
void Debug(std::string_view msg, const Attrs&... attrs) {
  toBoth([&](Logger& l) { l.Debug(msg, attrs...); });
}
template <class... Attrs>
void Info(std::string_view msg, const Attrs&... attrs) {
  toBoth([&](Logger& l) { l.Info(msg, attrs...); });
}
template <class... Attrs>
void Warn(std::string_view msg, const Attrs&... attrs) {
  toBoth([&](Logger& l) { l.Warn(msg, attrs...); });
}
template <class... Attrs>
void Error(std::string_view msg, const Attrs&... attrs) {
  toBoth([&](Logger& l) { l.Error(msg, attrs...); });
}

// The value of an error for a log attribute (see ErrorText).
inline ErrorText ErrMsg(const kelvora::Error& e) { return ErrorText{e}; }

// For tests: replace both loggers (console first, file second).
void ResetLoggersForTesting(Logger::Sink console, int fileLevel, Logger::Sink file);

}  // namespace kelvora::log
