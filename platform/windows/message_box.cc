#include <atomic>
#include <string>

#include "platform/message_box.h"
#include "platform/windows/seams.h"

namespace kelvora::platform {
namespace {

template <class Fn>
void resolve(HMODULE module, const char* name, Fn& out) {
  // Through the generic function pointer type, as the loader hands it out.
  out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// user32's box calls, resolved at the first box (a table tests replace).
const windows::BoxCalls* user32Calls() {
  static const windows::BoxCalls calls = [] {
    windows::BoxCalls c{};
    if (HMODULE user32 = LoadLibraryW(L"user32.dll")) {
      resolve(user32, "MessageBoxW", c.messageBox);
      resolve(user32, "CreateWindowExW", c.createWindowEx);
      resolve(user32, "SetWindowPos", c.setWindowPos);
      resolve(user32, "DestroyWindow", c.destroyWindow);
    }
    return c;
  }();
  return &calls;
}

std::atomic<const windows::BoxCalls*> g_testCalls{nullptr};

// A text holding a NUL cannot be passed; it becomes a null pointer.
bool toWide(std::string_view s, std::wstring& out) {
  if (s.find('\0') != std::string_view::npos) return false;
  out = Widen(s);
  return true;
}

constexpr DWORD kTopmost = 0x00000008;           // WS_EX_TOPMOST
constexpr DWORD kOverlappedWindow = 0x00CF0000;  // WS_OVERLAPPEDWINDOW
constexpr UINT kNoSizeNoMove = 0x0001 | 0x0002;  // SWP_NOSIZE | SWP_NOMOVE
constexpr UINT kErrorStyle = 0x10;               // MB_ICONERROR | MB_OK
constexpr UINT kInfoStyle = 0x40;                // MB_ICONINFORMATION | MB_OK
constexpr UINT kConfirmStyle = 0x30 | 0x04;      // MB_ICONWARNING | MB_YESNO
constexpr int kYes = 6;                          // IDYES

}  // namespace

namespace windows {
void SetBoxCallsForTesting(const BoxCalls* calls) { g_testCalls = calls; }
}  // namespace windows

bool ShowMessageBox(BoxKind kind, std::string_view caption, std::string_view text) {
  const windows::BoxCalls* calls = g_testCalls.load();
  if (!calls) calls = user32Calls();
  if (!calls->messageBox || !calls->createWindowEx || !calls->setWindowPos || !calls->destroyWindow) return false;

  std::wstring wcaption, wtext;
  const wchar_t* pcaption = toWide(caption, wcaption) ? wcaption.c_str() : nullptr;
  const wchar_t* ptext = toWide(text, wtext) ? wtext.c_str() : nullptr;

  // A hidden topmost owner keeps the box above every other window.
  HWND owner = calls->createWindowEx(kTopmost, L"STATIC", pcaption, kOverlappedWindow, 0, 0, 300, 200, nullptr, nullptr,
                                     nullptr, nullptr);
  calls->setWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, kNoSizeNoMove);
  UINT type = kind == BoxKind::Error ? kErrorStyle : kind == BoxKind::Info ? kInfoStyle : kConfirmStyle;
  int answer = calls->messageBox(owner, ptext, pcaption, type);
  calls->destroyWindow(owner);
  return kind == BoxKind::Confirm && answer == kYes;
}

}  // namespace kelvora::platform
