#include "platform/file.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/pending_writes.h"

// The parts of File and of the fault seam that do not depend on the platform.
namespace kelvora::platform {

File::~File() { Close(); }
File::File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = kInvalid; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = kInvalid;
  }
  return *this;
}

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
    case FileOp::Create: return "create";
    case FileOp::Write: return "write";
    case FileOp::Flush: return "flush";
    case FileOp::Rename: return "rename";
    case FileOp::Remove: return "remove";
    case FileOp::SyncFolder: return "sync";
  }
  return "?";
}

void SetFileFaultForTesting(FileFault fault) {
  std::lock_guard lock(faultMu);
  faultFn() = std::move(fault);
  faultSet = static_cast<bool>(faultFn());
}

int InjectedFault(FileOp op, const std::string& path) {
  if (!faultSet.load(std::memory_order_relaxed)) return 0;
  FileFault f;
  {
    std::lock_guard lock(faultMu);
    f = faultFn();
  }
  return f ? f(op, path) : 0;  // called unlocked: a test's fault may block
}

std::string TempSibling(const std::string& path) {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  char tag[20];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(gen()));
  return JoinPath(DirName(path), "." + BaseName(path) + "." + tag + ".tmp");
}

namespace {
struct PendingWrites {
  std::mutex mu;
  std::condition_variable done;
  bool stopping = false;
  std::map<const PendingWrite*, std::string> temps;  // the writes under way
};
PendingWrites& pendingWrites() {
  static auto* p = new PendingWrites;  // used until the very end of the process
  return *p;
}
}  // namespace

PendingWrite::PendingWrite() {
  PendingWrites& p = pendingWrites();
  std::lock_guard lock(p.mu);
  if (p.stopping) return;
  admitted_ = true;
  p.temps.emplace(this, std::string());
}

PendingWrite::~PendingWrite() {
  if (!admitted_) return;
  PendingWrites& p = pendingWrites();
  std::lock_guard lock(p.mu);
  p.temps.erase(this);
  if (p.temps.empty()) p.done.notify_all();
}

void PendingWrite::setTemp(const std::string& tmp) {
  PendingWrites& p = pendingWrites();
  std::lock_guard lock(p.mu);
  p.temps[this] = tmp;
}

int FinishFileWritesForExit(std::chrono::milliseconds limit) {
  PendingWrites& p = pendingWrites();
  std::unique_lock lock(p.mu);
  p.stopping = true;
  p.done.wait_for(lock, limit, [&] { return p.temps.empty(); });
  int cut = 0;
  for (const auto& [write, tmp] : p.temps) {
    ++cut;
    if (!tmp.empty()) (void)RemoveFile(tmp);
  }
  return cut;
}

}  // namespace kelvora::platform
