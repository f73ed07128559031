#include "platform/file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/path.h"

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
  std::lock_guard lock(faultMu);
  return faultFn() ? faultFn()(op, path) : 0;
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

bool IsExists(const Error& e) { return e && e.Kind() == "FileExists"; }

}  // namespace kelvora::platform
