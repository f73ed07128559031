#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

#include "platform/posix/io.h"

namespace kelvora::platform {
void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

bool ConsoleIsOwn() { return false; }

long LocalTime(std::time_t t, std::tm& out) {
  localtime_r(&t, &out);
  return out.tm_gmtoff;
}

}  // namespace kelvora::platform
