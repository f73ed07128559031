// The instance-lock primitives of one operating system (posix/os_lock.cc,
// windows/os_lock.cc), for instance_lock.cc, which keeps the locks this
// process holds. Nothing
// outside platform/ includes this.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/file_handles.h"
#include "platform/lock_state.h"

namespace kelvora::platform::os {

// Takes the lock of this name without waiting. When this process now holds
// it, `kept` is what holds it (kept open until the process ends) and the
// state is not held; when another process holds it, the state says so.
Result<LockState> TryLock(const std::string& name, Handle& kept);
// Whether another process holds the lock of this name, without taking it.
Result<LockState> PeekLock(const std::string& name);
// This process's id.
std::int64_t ProcessId();

}  // namespace kelvora::platform::os
