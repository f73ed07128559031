/*
 * Keeps one process-wide fault function, which tests install and InjectedFault runs to get an
 * error code, 0 meaning no fault.
 */
#include "platform/fault.h"

#include <atomic>
#include <mutex>

namespace kelvora::platform {

namespace {
std::atomic<bool> faultSet{false};
std::mutex faultMu;
FileFault& faultFn() {
  static FileFault f;
  return f;
}
}  // namespace

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::Create:
      return "create";
    case FileOp::Write:
      return "write";
    case FileOp::Flush:
      return "flush";
    case FileOp::Rename:
      return "rename";
    case FileOp::Remove:
      return "remove";
    case FileOp::SyncFolder:
      return "sync";
  }
  return "?";
}

void SetFileFaultForTesting(FileFault fault) {
  std::lock_guard lock(faultMu);
  faultFn() = std::move(fault);
  // An empty function clears the flag, which turns injection off again.
  faultSet = static_cast<bool>(faultFn());
}

int InjectedFault(FileOp op, const std::string& path) {
  // Spares the lock while no fault is set; the flag is only a hint, so f may still turn out empty
  // below.
  if (!faultSet.load(std::memory_order_relaxed)) return 0;
  FileFault f;
  {
    std::lock_guard lock(faultMu);
    f = faultFn();
  }
  return f ? f(op, path) : 0;  // called unlocked: a test's fault may block
}

}  // namespace kelvora::platform
