#include "platform/browser.h"

#include "platform/errors.h"
#include "platform/windows/seams.h"

namespace kelvora::platform {

namespace windows {
std::wstring BrowserCommandLine(const std::string& url) {
  // "&" would end the command for the command interpreter.
  std::string escaped;
  for (char c : url) {
    if (c == '&') escaped += '^';
    escaped += c;
  }
  return L"cmd /C start " + Widen(escaped);
}
}  // namespace windows

Result<BrowserStart> OpenBrowser(const std::string& url, std::function<void()>) {
  std::wstring cmdLine = windows::BrowserCommandLine(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return std::unexpected(LastSystemError("start", "cmd"));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return BrowserStart::Started;
}

}  // namespace kelvora::platform
