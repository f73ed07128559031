/*
 * Writes text to the standard streams, sets the terminal's title and gives local time with its
 * offset from UTC.
 */
#include "platform/console.h"

#include <string>

#include <unistd.h>
#include <cerrno>

#include "platform/posix/io.h"

namespace kelvora::platform {
void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

// Does nothing when stdout is redirected, so the escape sequence stays out of files and pipes.
// Bytes from 0x80 up pass the filter, which keeps UTF-8 titles whole.
void ShowConsoleTitle(std::string_view title) {
  if (!::isatty(STDOUT_FILENO)) return;
  std::string seq = "\033]0;";
  for (char c : title) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) seq += c;  // no control bytes inside the sequence
  }
  seq += "\007";
  WriteAll(STDOUT_FILENO, seq);
}
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

bool ConsoleIsOwn() { return false; }

long LocalTime(std::time_t t, std::tm& out) {
  localtime_r(&t, &out);
  return out.tm_gmtoff;
}

}  // namespace kelvora::platform
