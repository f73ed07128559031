// Console and clock facilities of the platform.
//
// WriteStdout/WriteStderr write all bytes of one UTF-8 text with as few
// system calls as the platform allows (one on POSIX), so callers that hold a
// lock get whole lines. On a Windows console window the text is shown as
// Unicode; when redirected, the bytes are UTF-8. Failures are ignored.
#pragma once

#include <ctime>
#include <string_view>

namespace kelvora::platform {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// True when the program's standard error is a console window that no other
// process shares: the program was started from Explorer or the Startup
// folder, not from a shell, so the window closes with it and what it
// printed last is never read. Always false on POSIX.
bool ConsoleIsOwn();

// Shows `title` as the console window's title: Windows SetConsoleTitleW;
// POSIX the terminal's title sequence, only when standard output is a
// terminal (never into a file or a pipe).
void ShowConsoleTitle(std::string_view title);

// Local broken-down time of t (the system's time zone, daylight saving
// included). Returns the offset from UTC in seconds.
long LocalTime(std::time_t t, std::tm& out);

}  // namespace kelvora::platform
