#include "platform/instance_lock.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/os_lock.h"

namespace kelvora::platform {

namespace {
// The locks this process holds, by name, open until it ends.
struct Held {
  std::mutex mu;
  std::map<std::string, os::Handle> locks;
};
Held& held() {
  static Held* h = new Held;  // outlives every task; never torn down
  return *h;
}
}  // namespace

// FNV-1a over the key: a short, stable file or object name.
std::string InstanceLockName(std::string_view key) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "kelvora-tools-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

Result<LockState> TakeInstanceLock(std::string_view key) {
  const std::string name = InstanceLockName(key);
  Held& h = held();
  std::lock_guard lock(h.mu);
  if (h.locks.contains(name)) return LockState{};
  os::Handle kept;
  auto state = os::TryLock(name, kept);
  if (state && !state->held) h.locks.emplace(name, std::move(kept));
  return state;
}

void ReleaseInstanceLock(std::string_view key) {
  Held& h = held();
  std::lock_guard lock(h.mu);
  h.locks.erase(InstanceLockName(key));
}

Result<LockState> InstanceLockHolder(std::string_view key) {
  const std::string name = InstanceLockName(key);
  {
    Held& h = held();
    std::lock_guard lock(h.mu);
    if (h.locks.contains(name)) return LockState{true, os::ProcessId()};
  }
  return os::PeekLock(name);
}

}  // namespace kelvora::platform
