// What the Windows backends hand to the system, open to tests: the user32
// calls of a message box and the shell calls of the notification-area icon
// (replaceable, so no desktop or taskbar is needed), and the command line
// that opens the browser.
#pragma once

#include <string>

#include "platform/windows/wincompat.h"

#include <shellapi.h>

namespace kelvora::platform::windows {

struct BoxCalls {
  int(WINAPI* messageBox)(HWND, LPCWSTR, LPCWSTR, UINT);
  HWND(WINAPI* createWindowEx)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  BOOL(WINAPI* setWindowPos)(HWND, HWND, int, int, int, int, UINT);
  BOOL(WINAPI* destroyWindow)(HWND);
};

// Null restores user32's own functions.
void SetBoxCallsForTesting(const BoxCalls* calls);

struct TrayCalls {
  BOOL(WINAPI* notifyIcon)(DWORD message, NOTIFYICONDATAW* data);
  // Starts a menu command's program (StartDetached's contract).
  bool (*start)(const std::wstring& program, std::wstring commandLine, DWORD flags);
  // The session ends: the icon is gone; runs the stop requested from
  // outside and ends the process.
  void (*endSession)();
};
// Null restores the shell's own calls.
void SetTrayCallsForTesting(const TrayCalls* calls);
// The icon's hidden window (null when none shows), which takes the
// messages the taskbar and the menu send.
HWND TrayWindowForTesting();
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;  // from the taskbar
inline constexpr UINT kTrayIconId = 1;
enum TrayCommand : UINT {
  kTrayShowStatus = 101,
  kTrayOpenLog = 102,
  kTrayOpenFolder = 103,
  kTrayExit = 104,
  kTraySupportBundle = 105,
  kTraySettings = 106
};

// "cmd /C start URL", every "&" written "^&".
std::wstring BrowserCommandLine(const std::string& url);
// The command interpreter the browser opener starts: cmd.exe in the system
// folder, by its full path.
std::wstring CommandInterpreter();

}  // namespace kelvora::platform::windows
