// What the Windows backends hand to the system, open to tests: the user32
// calls of a message box (replaceable, so no desktop is needed) and the
// command line that opens the browser.
#pragma once

#include <string>

#include "platform/windows/wincompat.h"

namespace kelvora::platform::windows {

struct BoxCalls {
  int(WINAPI* messageBox)(HWND, LPCWSTR, LPCWSTR, UINT);
  HWND(WINAPI* createWindowEx)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  BOOL(WINAPI* setWindowPos)(HWND, HWND, int, int, int, int, UINT);
  BOOL(WINAPI* destroyWindow)(HWND);
};

// Null restores user32's own functions.
void SetBoxCallsForTesting(const BoxCalls* calls);

// "cmd /C start URL", every "&" written "^&".
std::wstring BrowserCommandLine(const std::string& url);
// The command interpreter the browser opener starts: cmd.exe in the system
// folder, by its full path.
std::wstring CommandInterpreter();

}  // namespace kelvora::platform::windows
