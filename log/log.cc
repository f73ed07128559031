#include "log/log.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "log/rotating_writer.h"
#include "platform/console.h"

namespace kelvora::log {
namespace {

// Both loggers live for the whole process and are never destroyed, so tasks
// still logging while the process ends never touch a dead object.
Logger*& consoleSlot() {
  static Logger* l = new Logger();
  return l;
}
Logger*& fileSlot() {
  static Logger* l = new Logger();
  return l;
}

std::atomic<RotatingWriter*> g_writer{nullptr};

}  // namespace

void Flush() {
  if (RotatingWriter* w = g_writer.load()) w->Flush();
}

void Init(const Settings& s) {
  auto* writer = new RotatingWriter({s.filename, s.maxSizeMB, s.maxBackups, {}});
  if (!g_writer.exchange(writer)) std::atexit(Flush);
  consoleSlot() = new Logger(static_cast<int>(Level::Info), [](std::string_view line) {
    platform::WriteStdout(line);
  });
  // The writer's own lock serialises the file's lines.
  fileSlot() = new Logger(s.fileLevel, [writer](std::string_view line) { writer->Write(line); },
                          Logger::Locking::BySink);
}

Logger& consoleLogger() { return *consoleSlot(); }
Logger& fileLogger() { return *fileSlot(); }

std::string ErrMsg(const kelvora::Error& e) {
  if (!e) return {};
  return e.FullText();
}

void ResetLoggersForTesting(Logger::Sink console, int fileLevel, Logger::Sink file) {
  consoleSlot() = new Logger(static_cast<int>(Level::Info), std::move(console));
  fileSlot() = new Logger(fileLevel, std::move(file));
}

}  // namespace kelvora::log
