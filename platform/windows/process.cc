#include "platform/process.h"

#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/windows/wincompat.h"

// After windows.h (wincompat.h), which it needs.
#include <shellapi.h>

namespace kelvora::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return std::unexpected(LastSystemError("GetModuleFileName", ""));
  buf.resize(n);
  return Narrow(buf);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {
std::function<void()>& beforeExitFn() {
  static std::function<void()> f;
  return f;
}
BOOL WINAPI onConsoleEvent(DWORD) {
  // Runs in a task of its own; the default handler then ends the process.
  // (A program that has a window, as the notification-area icon's, gets no
  // console event at logoff: the window's end of session runs the stop.)
  windows::RunStopRequest();
  return FALSE;
}
}  // namespace

void windows::RunStopRequest() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (beforeExitFn()) beforeExitFn()();
  });
}

void HandleStopRequests(std::function<void()> beforeExit) {
  beforeExitFn() = std::move(beforeExit);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

namespace {
std::wstring restartEventName(std::int64_t pid) { return L"Local\\kelvora-tools-restart-" + std::to_wstring(pid); }
}  // namespace

void HandleRestartRequests(std::function<void()> restart) {
  windows::KernelHandle event(CreateEventW(nullptr, FALSE, FALSE, restartEventName(CurrentProcessId()).c_str()));
  if (!event) return;
  // Every request, for the life of the process (the task owns the event):
  // the handler only asks; requests that come together are one change.
  std::thread([event = std::move(event), restart = std::move(restart)] {
    while (WaitForSingleObject(event.get(), INFINITE) == WAIT_OBJECT_0) {
      if (restart) restart();
    }
  }).detach();
}

Error RequestRestart(std::int64_t pid) {
  const std::wstring name = restartEventName(pid);
  const windows::KernelHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!event) return LastSystemError("open event", Narrow(name));
  if (!SetEvent(event.get())) return LastSystemError("signal", Narrow(name));
  return {};
}

Error StartProcess(const std::string& path) {
  if (!windows::StartDetached(Widen(path), L"\"" + Widen(path) + L"\"", 0)) return LastSystemError("start", path);
  return {};
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

// The user's temporary folder is the user's own on Windows.
Result<std::string> PrivateFolder(PrivateUse, Make) { return TempDir(); }

}  // namespace kelvora::platform
