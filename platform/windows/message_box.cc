#include <string>

#include "platform/message_box.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {
namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
using CreateWindowExWFn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                        LPVOID);
using SetWindowPosFn = BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT);
using DestroyWindowFn = BOOL(WINAPI*)(HWND);

template <class Fn>
Fn proc(HMODULE module, const char* name) {
  // Through the generic function pointer type, as the loader hands it out.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// A text holding a NUL cannot be passed; it becomes a null pointer.
bool toWide(std::string_view s, std::wstring& out) {
  if (s.find('\0') != std::string_view::npos) return false;
  out = Widen(s);
  return true;
}

}  // namespace

bool ShowMessageBox(BoxKind kind, std::string_view caption, std::string_view text) {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return false;
  auto messageBox = proc<MessageBoxWFn>(user32, "MessageBoxW");
  auto createWindow = proc<CreateWindowExWFn>(user32, "CreateWindowExW");
  auto setWindowPos = proc<SetWindowPosFn>(user32, "SetWindowPos");
  auto destroyWindow = proc<DestroyWindowFn>(user32, "DestroyWindow");
  if (!messageBox || !createWindow || !setWindowPos || !destroyWindow) return false;

  std::wstring wcaption, wtext;
  const wchar_t* pcaption = toWide(caption, wcaption) ? wcaption.c_str() : nullptr;
  const wchar_t* ptext = toWide(text, wtext) ? wtext.c_str() : nullptr;

  HWND owner = createWindow(8 /* WS_EX_TOPMOST */, L"STATIC", pcaption, 0xCF0000 /* WS_OVERLAPPEDWINDOW */, 0, 0,
                            300, 200, nullptr, nullptr, nullptr, nullptr);
  setWindowPos(owner, reinterpret_cast<HWND>(-1) /* HWND_TOPMOST */, 0, 0, 0, 0, 3 /* SWP_NOSIZE|SWP_NOMOVE */);
  UINT type = kind == BoxKind::Error ? 16u : kind == BoxKind::Info ? 64u : 52u;
  int answer = messageBox(owner, ptext, pcaption, type);
  destroyWindow(owner);
  return kind == BoxKind::Confirm && answer == 6 /* IDYES */;
}

}  // namespace kelvora::platform
