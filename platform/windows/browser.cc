#include "platform/browser.h"

#include "platform/errors.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {

Result<BrowserStart> OpenBrowser(const std::string& url, std::function<void()>) {
  // "&" would end the command for the command interpreter.
  std::string escaped;
  for (char c : url) {
    if (c == '&') escaped += '^';
    escaped += c;
  }
  std::wstring cmdLine = L"cmd /C start " + Widen(escaped);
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
