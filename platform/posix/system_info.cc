/*
 * Builds the support text from uname and three locale variables; a failed uname, or a variable
 * unset or empty, just leaves its line out.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace kelvora::platform {

std::string SystemDescription() {
  std::string out;
  utsname u{};
  if (::uname(&u) == 0) {
    out += std::string("os: ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "\n";
  }
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
    if (const char* v = std::getenv(name); v && *v) out += std::string(name) + ": " + v + "\n";
  }
  return out;
}

}  // namespace kelvora::platform
