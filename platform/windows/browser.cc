/*
 * Opens an address by handing it to the command interpreter's start command, which picks the
 * program registered for it. The command line and the interpreter's path are built apart, then
 * started detached.
 */
#include "platform/browser.h"

#include "platform/errors.h"
#include "platform/windows/seams.h"

namespace kelvora::platform {

namespace windows {
std::wstring BrowserCommandLine(const std::string& url) {
  // "&" would end the command for the command interpreter.
  std::string escaped;
  for (char c : url) {
    // "?a=1&b=2" becomes "?a=1^&b=2".
    if (c == '&') escaped += '^';
    escaped += c;
  }
  return L"cmd /C start " + Widen(escaped);
}
}  // namespace windows

namespace windows {
std::wstring CommandInterpreter() { return WindowsProgram(WindowsFolder::System, L"cmd.exe"); }
}  // namespace windows

Result<BrowserStart> OpenBrowser(const std::string& url, std::function<void()>) {
  std::wstring cmdLine = windows::BrowserCommandLine(url);
  const std::wstring cmd = windows::CommandInterpreter();
  if (cmd.empty()) return std::unexpected(LastSystemError("GetSystemDirectory", ""));
  if (!windows::StartDetached(cmd, std::move(cmdLine), CREATE_NO_WINDOW)) {
    return std::unexpected(LastSystemError("start", Narrow(cmd)));
  }
  // Tells only that the interpreter started; whether a browser opened is not known here.
  return BrowserStart::Started;
}

}  // namespace kelvora::platform
