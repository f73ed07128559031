#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace kelvora::platform {
namespace {
void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

long LocalTime(std::time_t t, std::tm& out) {
  localtime_r(&t, &out);
  return out.tm_gmtoff;
}

}  // namespace kelvora::platform
