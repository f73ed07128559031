// Answers the agent's message box the way a person would: waits for a box
// captioned with the product name whose text holds a fragment, then presses
// one of its buttons.
//
//   answer_box.exe <seconds> <yes|no|ok> <text fragment (UTF-8)>
//
// Exit status 0 once the button was pressed, 1 when no such box appeared in
// time (the windows seen are printed), 2 on a usage error.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring windowText(HWND h) {
  wchar_t buf[2048];
  int n = GetWindowTextW(h, buf, 2048);
  return std::wstring(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The text of a message box: its static control (id 0xFFFF).
std::wstring boxText(HWND box) {
  HWND text = GetDlgItem(box, 0xFFFF);
  return text ? windowText(text) : std::wstring();
}

struct Search {
  std::wstring caption;
  std::wstring fragment;
  HWND found = nullptr;
  std::set<std::wstring> seen;
};

BOOL CALLBACK visit(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<Search*>(p);
  if (!IsWindowVisible(h)) return TRUE;
  std::wstring text = boxText(h);
  s->seen.insert(windowText(h) + L": " + text);
  if (windowText(h) != s->caption) return TRUE;
  if (text.find(s->fragment) != std::wstring::npos) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main() {
  // The wide command line: the narrow one is in the ANSI code page, which
  // has no Japanese.
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!wargv || argc != 4) {
    std::fprintf(stderr, "usage: answer_box <seconds> <yes|no|ok> <text fragment>\n");
    return 2;
  }
  const int seconds = _wtoi(wargv[1]);
  const std::string button = narrow(wargv[2]);
  const std::string fragment = narrow(wargv[3]);
  int id = button == "yes" ? IDYES : button == "no" ? IDNO : button == "ok" ? IDOK : 0;
  if (!id || seconds <= 0) return 2;
  Search search;
  search.caption = L"\u30b1\u30eb\u30dc\u30e9";
  search.fragment = wargv[3];
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < deadline) {
    search.found = nullptr;
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    if (search.found) {
      // What a click on the button sends to the dialog.
      HWND b = GetDlgItem(search.found, id);
      PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(b));
      std::printf("answered %s: %s\n", button.c_str(), narrow(boxText(search.found)).c_str());
      return 0;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "answer_box: no box with \"%s\" within %d s; boxes seen:\n", fragment.c_str(), seconds);
  for (const auto& t : search.seen) std::fprintf(stderr, "  %s\n", narrow(t).c_str());
  return 1;
}
