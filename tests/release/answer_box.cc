// Answers the agent's message box the way a person would: waits for a box
// captioned with the product name whose text holds a fragment, then presses
// one of its buttons. The second form drives any window, such as an
// installer page: it waits for a visible window that shows the text
// fragment (in its caption or any control) and has a control whose text
// holds the label fragment, then presses that button or ticks that box.
//
//   answer_box.exe <seconds> <yes|no|ok> <text fragment (UTF-8)>
//   answer_box.exe <seconds> press <text fragment> <button or check box label fragment>
//   answer_box.exe <seconds> see <text fragment>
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

// The second form: a window that shows `fragment` and holds a control
// labelled with `label`.
struct PageSearch {
  std::wstring fragment, label;
  HWND control = nullptr;
  std::set<std::wstring> seen;
  std::vector<HWND> children;
};

BOOL CALLBACK collect(HWND h, LPARAM p) {
  reinterpret_cast<PageSearch*>(p)->children.push_back(h);
  return TRUE;
}

BOOL CALLBACK visitPage(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<PageSearch*>(p);
  if (!IsWindowVisible(h)) return TRUE;
  s->children.clear();
  EnumChildWindows(h, collect, p);
  bool shows = windowText(h).find(s->fragment) != std::wstring::npos;
  std::wstring all = windowText(h);
  for (HWND c : s->children) {
    if (!IsWindowVisible(c)) continue;
    std::wstring t = windowText(c);
    all += L" | " + t;
    if (t.find(s->fragment) != std::wstring::npos) shows = true;
  }
  s->seen.insert(all);
  if (!shows) return TRUE;
  if (s->label.empty()) {  // only looking
    s->control = h;
    return FALSE;
  }
  for (HWND c : s->children) {
    wchar_t cls[32] = {};
    GetClassNameW(c, cls, 32);
    if (std::wstring(cls) == L"Button" && IsWindowVisible(c) && IsWindowEnabled(c) &&
        windowText(c).find(s->label) != std::wstring::npos) {
      s->control = c;
      return FALSE;
    }
  }
  return TRUE;
}

int pressOnPage(int seconds, const std::wstring& fragment, const std::wstring& label) {
  PageSearch search;
  search.fragment = fragment;
  search.label = label;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < deadline) {
    search.control = nullptr;
    EnumWindows(visitPage, reinterpret_cast<LPARAM>(&search));
    if (HWND c = search.control; c && label.empty()) {
      std::printf("seen %s\n", narrow(fragment).c_str());
      return 0;
    } else if (c) {
      const LONG_PTR type = GetWindowLongPtrW(c, GWL_STYLE) & BS_TYPEMASK;
      if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX) {
        SendMessageW(c, BM_SETCHECK, BST_CHECKED, 0);
      } else {
        // What a click on the button sends to its dialog.
        PostMessageW(GetParent(c), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED), reinterpret_cast<LPARAM>(c));
      }
      std::printf("pressed %s\n", narrow(windowText(c)).c_str());
      return 0;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "answer_box: no window with \"%s\" and \"%s\" within %d s; windows seen:\n",
               narrow(fragment).c_str(), narrow(label).c_str(), seconds);
  for (const auto& t : search.seen) std::fprintf(stderr, "  %s\n", narrow(t).c_str());
  return 1;
}

}  // namespace

int main() {
  // The wide command line: the narrow one is in the ANSI code page, which
  // has no Japanese.
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wargv && argc == 5 && std::wstring(wargv[2]) == L"press") {
    const int seconds = _wtoi(wargv[1]);
    return seconds > 0 ? pressOnPage(seconds, wargv[3], wargv[4]) : 2;
  }
  if (wargv && argc == 4 && std::wstring(wargv[2]) == L"see") {
    const int seconds = _wtoi(wargv[1]);
    return seconds > 0 ? pressOnPage(seconds, wargv[3], L"") : 2;
  }
  if (!wargv || argc != 4) {
    std::fprintf(stderr,
                 "usage: answer_box <seconds> <yes|no|ok> <text fragment>\n"
                 "       answer_box <seconds> press <text fragment> <control label fragment>\n"
                 "       answer_box <seconds> see <text fragment>\n");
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
