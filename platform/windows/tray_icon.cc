#include "platform/tray_icon.h"

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/message_box.h"
#include "platform/windows/seams.h"
#include "platform/windows/tray_icons.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {
namespace {

constexpr UINT kUpdateMessage = WM_APP + 2;  // the state changed: show it
constexpr wchar_t kClassName[] = L"KelvoraToolsTray";

// The icon's state. Every shell call is made holding the lock, so an icon is
// never added after its removal; the calls go to the taskbar's process and
// return within its time-out.
struct Tray {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // the window's task lives
  HWND window = nullptr;
  DWORD taskId = 0;
  TrayPlaces places;
  TrayLevel level = TrayLevel::Green;
  std::wstring tip;
  bool notice = false;   // a balloon is owed
  bool added = false;    // the icon is in the area
  bool removed = false;  // RemoveTrayIcon was called: never added again
  UINT taskbarCreated = 0;
  HICON icons[3]{};
};

// Never destroyed: a fatal stop may reach it while the program ends.
Tray& tray() {
  static Tray* t = new Tray;
  return *t;
}

void endSessionNow() {
  windows::RunStopRequest();
  std::_Exit(0);
}

const windows::TrayCalls kShellCalls{Shell_NotifyIconW, windows::StartDetached, endSessionNow};
std::atomic<const windows::TrayCalls*> g_testCalls{nullptr};

const windows::TrayCalls& calls() {
  const windows::TrayCalls* c = g_testCalls.load();
  return c ? *c : kShellCalls;
}

// Copies at most `size - 1` UTF-16 units, never half a surrogate pair.
template <std::size_t N>
void copyCut(wchar_t (&out)[N], const std::wstring& in) {
  std::size_t n = std::min(in.size(), N - 1);
  if (n < in.size() && n > 0 && in[n - 1] >= 0xD800 && in[n - 1] <= 0xDBFF) --n;
  in.copy(out, n);
  out[n] = L'\0';
}

NOTIFYICONDATAW iconData(const Tray& t) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = t.window;
  d.uID = windows::kTrayIconId;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.uCallbackMessage = windows::kTrayCallbackMessage;
  d.hIcon = t.icons[static_cast<int>(t.level)];
  copyCut(d.szTip, t.tip);
  return d;
}

// Under the lock. Explorer may not run yet (a start at logon) or may have
// restarted: the icon is added when its taskbar is there.
void addIcon(Tray& t) {
  if (t.removed || !t.window) return;
  NOTIFYICONDATAW d = iconData(t);
  if (!calls().notifyIcon(NIM_ADD, &d)) return;
  t.added = true;
  d.uVersion = NOTIFYICON_VERSION_4;  // the menu's place comes with its message
  calls().notifyIcon(NIM_SETVERSION, &d);
}

void deleteIcon(Tray& t) {
  if (!t.added) return;
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = t.window;
  d.uID = windows::kTrayIconId;
  calls().notifyIcon(NIM_DELETE, &d);
  t.added = false;
}

void showState(Tray& t) {
  if (t.removed) return;
  if (!t.added) return addIcon(t);
  NOTIFYICONDATAW d = iconData(t);
  if (t.notice) {
    d.uFlags |= NIF_INFO;
    copyCut(d.szInfoTitle, Widen("ケルボラ"));
    copyCut(d.szInfo, t.tip);
    d.dwInfoFlags = NIIF_ERROR;
    t.notice = false;
  }
  if (!calls().notifyIcon(NIM_MODIFY, &d)) t.added = false;  // gone with the taskbar; back with it
}

std::wstring quoted(std::wstring path) {
  // A final backslash would escape the closing quote for the started
  // program's reading of its command line.
  if (!path.empty() && path.back() == L'\\') path += L'.';
  return L"\"" + path + L"\"";
}

// Where the support bundle goes: the user's Desktop (their profile when
// it has none), under a name with the local time.
std::wstring bundlePath() {
  std::wstring folder;
  PWSTR desktop = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &desktop)) && desktop) folder = desktop;
  CoTaskMemFree(desktop);
  if (folder.empty()) {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folder.assign(buf, n);
  }
  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t name[64];
  swprintf(name, 64, L"\\kelvora-tools-support-%04u%02u%02u-%02u%02u%02u.zip", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond);
  return folder + name;
}

// The menu's commands; programs by their full paths, never searched for.
void runCommand(UINT id) {
  Tray& t = tray();
  TrayPlaces places;
  {
    std::lock_guard lock(t.mu);
    places = t.places;
  }
  std::wstring program, commandLine, what;
  DWORD flags = 0;
  switch (id) {
    case windows::kTrayShowStatus:
      // The program's own console window; `check` waits for Enter there.
      program = Widen(places.program);
      commandLine = quoted(program) + L" check";
      flags = CREATE_NEW_CONSOLE;
      break;
    case windows::kTraySettings:
      // The settings page's address and its key, in a console of its own.
      program = Widen(places.program);
      commandLine = quoted(program) + L" settings";
      flags = CREATE_NEW_CONSOLE;
      break;
    case windows::kTraySupportBundle:
      // `check` with the bundle, in a console of its own that says where
      // the file went and waits for Enter.
      program = Widen(places.program);
      commandLine = quoted(program) + L" check -bundle " + quoted(bundlePath());
      flags = CREATE_NEW_CONSOLE;
      break;
    case windows::kTrayOpenLog:
      if (places.logFile.empty()) return;
      program = windows::WindowsProgram(windows::WindowsFolder::System, L"notepad.exe");
      commandLine = L"notepad.exe " + quoted(Widen(places.logFile));
      break;
    case windows::kTrayOpenFolder:
      program = windows::WindowsProgram(windows::WindowsFolder::Windows, L"explorer.exe");
      commandLine = L"explorer.exe " + quoted(Widen(places.folder));
      break;
    default:
      return;
  }
  if (program.empty() || !calls().start(program, commandLine, flags)) {
    DWORD code = GetLastError();
    ShowMessageBox(BoxKind::Error, "ケルボラ",
                   "開けませんでした: " + Narrow(program) + " (error " + std::to_string(code) + ")");
  }
}

void showMenu(HWND window) {
  bool hasLog = false;
  {
    std::lock_guard lock(tray().mu);
    hasLog = !tray().places.logFile.empty();
  }
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, windows::kTrayShowStatus, Widen("状態を表示").c_str());
  AppendMenuW(menu, MF_STRING | (hasLog ? 0u : MF_GRAYED), windows::kTrayOpenLog, Widen("ログを開く").c_str());
  AppendMenuW(menu, MF_STRING, windows::kTrayOpenFolder, Widen("フォルダを開く").c_str());
  AppendMenuW(menu, MF_STRING, windows::kTraySettings, Widen("設定を変更...").c_str());
  AppendMenuW(menu, MF_STRING, windows::kTraySupportBundle, Widen("サポート用の情報を保存...").c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, windows::kTrayExit, Widen("終了").c_str());
  SetMenuDefaultItem(menu, windows::kTrayShowStatus, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // In front, so that a click elsewhere closes the menu; the command comes
  // back as WM_COMMAND.
  SetForegroundWindow(window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Tray& t = tray();
  if (t.taskbarCreated != 0 && message == t.taskbarCreated) {
    std::lock_guard lock(t.mu);
    t.added = false;  // a new taskbar knows no icon
    addIcon(t);
    return 0;
  }
  switch (message) {
    case windows::kTrayCallbackMessage:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_RBUTTONUP:
          showMenu(window);
          break;
      }
      return 0;
    case kUpdateMessage: {
      std::lock_guard lock(t.mu);
      showState(t);
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == windows::kTrayExit) {
        // The stop a console close runs, once the user says so: the icon
        // goes first, as at the end of the session.
        if (!ShowMessageBox(BoxKind::Confirm, "ケルボラ",
                            "ケルボラを終了しますか？ 終了すると要求ファイルは送信されません。")) {
          return 0;
        }
        {
          std::lock_guard lock(t.mu);
          t.removed = true;
          deleteIcon(t);
        }
        calls().endSession();
        return 0;
      }
      runCommand(LOWORD(wParam));
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        {
          std::lock_guard lock(t.mu);
          t.removed = true;
          deleteIcon(t);
        }
        // The system may end the process once this returns: the stop's
        // work is done here.
        calls().endSession();
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(t.mu);
      deleteIcon(t);
      PostQuitMessage(0);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HICON loadIcon(int id) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  auto icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(id), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
  if (!icon) icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(KELVORA_ICON_PROGRAM), IMAGE_ICON, cx, cy, 0));
  if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION;
  return icon;
}

// The window's task: a hidden top-level window (a message-only window
// would miss TaskbarCreated and the end of the session).
void runWindow() {
  Tray& t = tray();
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = self;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);  // fails harmlessly when a former window registered it
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HWND window =
      CreateWindowExW(0, kClassName, L"kelvora-tools", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, self, nullptr);
  {
    std::lock_guard lock(t.mu);
    t.taskId = GetCurrentThreadId();
    t.taskbarCreated = taskbarCreated;
    t.window = window;
    if (window) {
      // Also when the program runs with raised rights.
      ChangeWindowMessageFilterEx(window, taskbarCreated, MSGFLT_ALLOW, nullptr);
      t.icons[0] = loadIcon(KELVORA_ICON_GREEN);
      t.icons[1] = loadIcon(KELVORA_ICON_YELLOW);
      t.icons[2] = loadIcon(KELVORA_ICON_RED);
      addIcon(t);
    }
  }
  t.cv.notify_all();
  if (window) {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  {
    std::lock_guard lock(t.mu);
    t.window = nullptr;
    t.running = false;
  }
  t.cv.notify_all();
}

}  // namespace

namespace windows {
void SetTrayCallsForTesting(const TrayCalls* c) { g_testCalls = c; }
HWND TrayWindowForTesting() {
  std::lock_guard lock(tray().mu);
  return tray().window;
}
}  // namespace windows

void ShowTrayIcon(const TrayPlaces& places, TrayLevel level, std::string_view tip) {
  Tray& t = tray();
  std::unique_lock lock(t.mu);
  if (t.running) return;
  t.running = true;
  t.places = places;
  t.level = level;
  t.tip = Widen(tip);
  t.notice = false;
  t.added = t.removed = false;
  t.window = nullptr;
  std::thread([] { runWindow(); }).detach();
  // Until the window is there (or could not be made), so that an update
  // right after is not lost.
  t.cv.wait_for(lock, std::chrono::seconds(5), [&] { return t.window || !t.running; });
}

void UpdateTrayIcon(TrayLevel level, std::string_view tip) {
  Tray& t = tray();
  HWND window;
  {
    std::lock_guard lock(t.mu);
    if (!t.running) return;
    if (level == TrayLevel::Red && t.level != TrayLevel::Red) t.notice = true;
    if (level != TrayLevel::Red) t.notice = false;
    t.level = level;
    t.tip = Widen(tip);
    window = t.window;
  }
  if (window) PostMessageW(window, kUpdateMessage, 0, 0);
}

void RemoveTrayIcon() {
  Tray& t = tray();
  std::unique_lock lock(t.mu);
  t.removed = true;
  deleteIcon(t);
  if (t.window) PostMessageW(t.window, WM_CLOSE, 0, 0);
  // The window's task ends soon after; waited for a little, never from the
  // task itself (the end of the session calls here through the stop).
  if (GetCurrentThreadId() != t.taskId) t.cv.wait_for(lock, std::chrono::seconds(2), [&] { return !t.running; });
}

}  // namespace kelvora::platform
