#include "platform/instance_lock.h"

#include <cstdio>

namespace kelvora::platform {

// FNV-1a over the key: a short, stable file or object name.
std::string InstanceLockName(std::string_view key) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "kelvora-tools-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace kelvora::platform
