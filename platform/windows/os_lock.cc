#include "platform/os_lock.h"

#include <cstdlib>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

namespace os {
namespace {

std::wstring mutexName(const std::string& name) { return L"Global\\" + Widen(name); }
std::string pidPath(const std::string& name) { return TempDir() + "\\" + name + ".pid"; }

std::int64_t readPid(const std::string& name) {
  auto text = ReadFile(pidPath(name));
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

}  // namespace

std::int64_t ProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

// Opens (or makes) the mutex and tries to own it without waiting. An owner
// that ended without giving it back (WAIT_ABANDONED) holds nothing.
Result<LockState> TryLock(const std::string& name, Handle& kept) {
  const std::wstring wname = mutexName(name);
  HANDLE raw = CreateMutexW(nullptr, FALSE, wname.c_str());
  if (!raw) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return LockState{true, 0, true};  // another user's agent
    return std::unexpected(LastSystemError("CreateMutex", Narrow(wname)));
  }
  Handle h(reinterpret_cast<std::intptr_t>(raw));
  const DWORD w = WaitForSingleObject(raw, 0);
  if (w == WAIT_TIMEOUT) return LockState{true, readPid(name)};
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    return std::unexpected(LastSystemError("WaitForSingleObject", Narrow(wname)));
  }
  kept = std::move(h);
  // For `check`: who holds it (a stale file is never read, the mutex says
  // whether anyone does).
  (void)WriteFile(pidPath(name), std::to_string(GetCurrentProcessId()) + "\n", 0600);
  return LockState{};
}

Result<LockState> PeekLock(const std::string& name) {
  const std::wstring wname = mutexName(name);
  const windows::KernelHandle h(OpenMutexW(SYNCHRONIZE, FALSE, wname.c_str()));
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return LockState{};
    if (code == ERROR_ACCESS_DENIED) return LockState{true, 0, true};
    return std::unexpected(SystemError("OpenMutex", Narrow(wname), static_cast<int>(code)));
  }
  const DWORD w = WaitForSingleObject(h.get(), 0);
  if (w == WAIT_TIMEOUT) return LockState{true, readPid(name)};
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(h.get());
  return LockState{};
}

}  // namespace os

}  // namespace kelvora::platform
