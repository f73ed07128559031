// Stack frames by their names: how the stack texts of logged errors are
// looked up without the agent keeping the symbol tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvora::platform {

// Looks up code addresses as base::LookUpFramesHere does, one FrameInfo per
// address. POSIX: in a child process (a copy of this one, which reads the
// tables, answers and ends), so that the tables' memory (some 25 MiB) goes
// with it; answers are kept by address (a failing task tends to fail the
// same way again), so a known stack starts no child. A child that has not
// answered within 5 s is stopped and its frames are named as the dynamic
// symbol table and the module give them (a function name, else
// "kelvora-tools+0x1a2b"), without a file, as they are for a minute after
// (no child is started then). Windows: in this process.
std::vector<base::FrameInfo> LookUpFrames(const std::vector<std::uintptr_t>& pcs);

// The process is ending: from now on frames are named without the tables at
// once (no child is started), and a child under way is stopped, so that
// the records waiting for their stack texts reach the file in the log's
// last second. (log::FlushForExit calls it.)
void StopLookingFramesApart();

// The module (executable or library) `address` is in and the offset into
// it, "kelvora-tools.exe+0x1a2b", for stack texts where the symbol tables
// name no source file; "" where the platform's symbol tables do (POSIX).
std::string ModuleAndOffset(std::uintptr_t address);

// Tests: the child waits `delay` before it looks anything up, and is given
// `limit` to answer; forgets the answers kept, the minute's rest and an
// ending.
// Not for production use.
void SetFrameChildForTesting(std::chrono::milliseconds delay, std::chrono::milliseconds limit);
// Tests: the children started since the last SetFrameChildForTesting.
int FrameChildrenForTesting();

}  // namespace kelvora::platform
