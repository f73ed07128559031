#include "platform/process.h"

#include "platform/errors.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return std::unexpected(LastSystemError("GetModuleFileName", ""));
  buf.resize(n);
  return Narrow(buf);
}

namespace {
std::function<void()>& beforeExitFn() {
  static std::function<void()> f;
  return f;
}
BOOL WINAPI onConsoleEvent(DWORD) {
  // Runs in a task of its own; the default handler then ends the process.
  if (beforeExitFn()) beforeExitFn()();
  return FALSE;
}
}  // namespace

void HandleStopRequests(std::function<void()> beforeExit) {
  beforeExitFn() = std::move(beforeExit);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

Error StartProcess(const std::string& path) {
  std::wstring cmdLine = L"\"" + Widen(path) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(Widen(path).c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return LastSystemError("start", path);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace kelvora::platform
