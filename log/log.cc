#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/rotating_writer.h"
#include "platform/console.h"
#include "platform/stack_frames.h"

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

// Loggers and writers that were replaced: never destroyed (a task may still
// be using one), but kept here rather than dropped.
std::mutex g_retiredMu;
std::vector<const void*>& retired() {
  static auto* v = new std::vector<const void*>();
  return *v;
}
void retire(const void* p) {
  if (!p) return;
  std::lock_guard lock(g_retiredMu);
  retired().push_back(p);
}

}  // namespace

void Flush() {
  RotatingWriter* w = g_writer.load();
  if (!w) return;
  fileLogger().Drain(std::chrono::seconds(5));
  w->Flush();
}

namespace {
std::atomic<int> g_inFlight{0};
std::atomic<bool> g_stopping{false};
}  // namespace

bool Stopping() { return g_stopping.load(std::memory_order_acquire); }

InFlight::InFlight() { g_inFlight.fetch_add(1, std::memory_order_acq_rel); }
InFlight::~InFlight() { g_inFlight.fetch_sub(1, std::memory_order_acq_rel); }

void FlushForExit() {
  RotatingWriter* w = g_writer.load();
  if (!w) return;
  // Records begun from now on go to the file first (see toBoth); the ones
  // under way, console first, are waited for below.
  g_stopping.store(true, std::memory_order_release);
  // The records still waiting for a stack text first; a record logged from
  // now on makes its own. Their frames are named at once from now on.
  platform::StopLookingFramesApart();
  fileLogger().StopDeferring();
  fileLogger().Drain(std::chrono::seconds(1));
  w->WriteThrough();
  for (int i = 0; i < 1000 && g_inFlight.load(std::memory_order_acquire) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Init(const Settings& s) {
  // Frames the symbol tables name no file for (Windows) by their module;
  // the tables themselves read apart from the agent where they are large.
  base::SetFrameNamer(platform::ModuleAndOffset);
  base::SetFrameLookUp(platform::LookUpFrames);
  auto* writer = new RotatingWriter({s.filename, s.maxSizeMB, s.maxBackups, {}});
  RotatingWriter* old = g_writer.exchange(writer);
  if (!old) std::atexit(Flush);
  retire(old);
  retire(consoleSlot());
  retire(fileSlot());
  consoleSlot() = new Logger(static_cast<int>(Level::Info), [](std::string_view line) { platform::WriteStdout(line); });
  // The writer's own lock serialises the file's lines.
  fileSlot() = new Logger(
      s.fileLevel, [writer](std::string_view line) { writer->Write(line); }, Logger::Locking::BySink,
      Logger::Deferral::StackTexts);
}

Logger& consoleLogger() { return *consoleSlot(); }
Logger& fileLogger() { return *fileSlot(); }

void ResetLoggersForTesting(Logger::Sink console, int fileLevel, Logger::Sink file) {
  retire(consoleSlot());
  retire(fileSlot());
  consoleSlot() = new Logger(static_cast<int>(Level::Info), std::move(console));
  fileSlot() = new Logger(fileLevel, std::move(file));
}

}  // namespace kelvora::log
