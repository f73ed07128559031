/*
 * Writes text to the process's output streams, sets the console title, and answers questions about
 * the console and the local time zone.
 */
#include "platform/console.h"

#include "platform/windows/wincompat.h"

namespace kelvora::platform {

namespace {
void writeHandle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD mode;
  // GetConsoleMode fails for a redirected handle, so a file or pipe takes the byte path below and
  // a console gets wide text.
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = Widen(text);
    DWORD written;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  (void)windows::WriteAllTo(h, text);
}
}  // namespace

void WriteStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }

void ShowConsoleTitle(std::string_view title) { SetConsoleTitleW(Widen(title).c_str()); }
void WriteStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

bool ConsoleIsOwn() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) return false;  // redirected: someone reads it
  DWORD pids[2];
  // A count of 1 means that no other process, such as a shell, shares this console.
  return GetConsoleProcessList(pids, 2) == 1;
}

long LocalTime(std::time_t t, std::tm& out) {
  localtime_s(&out, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  // Both times are read back as local time, so they must agree on daylight saving; at UTC+2, 14:00
  // less 12:00 gives 7200 seconds.
  utc.tm_isdst = out.tm_isdst;
  return static_cast<long>(std::difftime(std::mktime(&out), std::mktime(&utc)));
}

}  // namespace kelvora::platform
