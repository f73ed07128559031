/*
 * Lets one process at a time hold a key, through a named kernel mutex, and tells others who holds
 * it. The mutex alone decides; the pid file beside it only supplies a number to show. Handles of
 * owned mutexes stay in a process-wide list, which both taking and asking consult before they turn
 * to the kernel. CanonicalPath reduces different spellings of a path to one string for comparison.
 */
#include "platform/instance_lock.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/os_file.h"
#include "platform/process.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

std::string InstanceLockName(std::string_view key);

namespace {

using windows::KernelHandle;

// The Global prefix makes the name common to all logon sessions; without it, each session would
// have a mutex of its own.
std::wstring mutexName(std::string_view key) { return L"Global\\" + Widen(InstanceLockName(key)); }
std::string pidPath(std::string_view key) { return TempDir() + "\\" + InstanceLockName(key) + ".pid"; }

// Gives 0, meaning unknown, when the file cannot be read or does not start with a number.
std::int64_t readPid(std::string_view key) {
  auto text = ReadFile(pidPath(key));
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

struct Held {
  std::mutex mu;
  std::vector<std::pair<std::wstring, KernelHandle>> handles;  // open until the process ends
};
// Never deleted, so no static destructor closes the handles while other code still runs at exit.
Held& held() {
  static Held* h = new Held;
  return *h;
}

// Opens (or makes) the mutex and tries to own it without waiting. An owner
// that ended without giving it back (WAIT_ABANDONED) holds nothing.
Result<LockState> tryOwn(const std::wstring& name, std::string_view key, KernelHandle* kept) {
  // Initial ownership is not asked for, since the mutex may exist already; the wait below decides.
  KernelHandle h(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!h) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return LockState{true, 0};  // another user's agent
    return std::unexpected(LastSystemError("CreateMutex", Narrow(name)));
  }
  DWORD w = WaitForSingleObject(h.get(), 0);
  if (w == WAIT_TIMEOUT) return LockState{true, readPid(key)};
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    return std::unexpected(LastSystemError("WaitForSingleObject", Narrow(name)));
  }
  *kept = std::move(h);
  return LockState{};
}

}  // namespace

// The list stays locked throughout, so two threads here cannot both try for the same key.
Result<LockState> TakeInstanceLock(std::string_view key) {
  const std::wstring name = mutexName(key);
  Held& h = held();
  std::lock_guard lock(h.mu);
  // A mutex belongs to the thread that took it. Without this look, a second call from another
  // thread would time out and report this very process as a foreign holder.
  for (const auto& held : h.handles) {
    if (held.first == name) return LockState{};
  }
  KernelHandle owned;
  auto s = tryOwn(name, key, &owned);
  if (!s || s->held) return s;
  h.handles.emplace_back(name, std::move(owned));
  // For `check`: who holds it (a stale file is never read, the mutex says
  // whether anyone does).
  (void)WriteFile(pidPath(key), std::to_string(GetCurrentProcessId()) + "\n", 0600);
  return LockState{};
}

// Opens the mutex but never creates it, so asking leaves no new mutex behind. A key held by this
// process is answered from the list with its own pid.
Result<LockState> InstanceLockHolder(std::string_view key) {
  const std::wstring name = mutexName(key);
  {
    Held& h = held();
    std::lock_guard lock(h.mu);
    for (const auto& held : h.handles) {
      if (held.first == name) return LockState{true, static_cast<std::int64_t>(GetCurrentProcessId())};
    }
  }
  KernelHandle h(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return LockState{};
    if (code == ERROR_ACCESS_DENIED) return LockState{true, 0};
    return std::unexpected(SystemError("OpenMutex", Narrow(name), static_cast<int>(code)));
  }
  DWORD w = WaitForSingleObject(h.get(), 0);
  if (w == WAIT_TIMEOUT) return LockState{true, readPid(key)};
  // The successful wait made this thread the owner; it gives the mutex back so that asking does
  // not block a real taker.
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(h.get());
  return LockState{};
}

std::string CanonicalPath(std::string_view path) {
  std::wstring w = Widen(path);
  wchar_t full[32768];
  DWORD n = GetFullPathNameW(w.c_str(), 32768, full, nullptr);
  // A result of 32768 or more is the size needed, not a length, and 0 is a failure; both keep the
  // path as given.
  std::wstring out = (n > 0 && n < 32768) ? std::wstring(full, n) : w;
  // Links resolved where the path exists (a folder needs backup semantics).
  const os::Handle h(reinterpret_cast<std::intptr_t>(
      CreateFileW(out.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (h.valid()) {
    if (std::wstring resolved = windows::FinalPath(reinterpret_cast<HANDLE>(h.get())); !resolved.empty()) {
      out = std::move(resolved);
    }
  }
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  // NTFS and SMB shares compare names without regard to case.
  if (!out.empty()) {
    // With nothing to resolve, "c:\Work\" has become "c:\Work" and now turns into "C:\WORK", while
    // "c:\" keeps its backslash.
    CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  }
  return Narrow(out);
}

}  // namespace kelvora::platform
