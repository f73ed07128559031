// Who holds an instance lock, as the locks and their primitives say it.
#pragma once

#include <cstdint>

namespace kelvora::platform {

struct LockState {
  bool held = false;       // another process holds it
  std::int64_t pid = 0;    // its process id; 0 when not known
  bool otherUser = false;  // Windows: a mutex of another user's session holds the name
};

}  // namespace kelvora::platform
