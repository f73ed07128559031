// A seam through which tests make file operations fail, one call at a time
// (the n-th write, flush, rename or remove fails with a chosen system error),
// to show that no failure leaves a partial file under a final name or
// removes a file that has no good copy.
#pragma once

#include <functional>
#include <string>

namespace kelvora::platform {

enum class FileOp { Create, Write, Flush, Rename, Remove, SyncFolder };
const char* FileOpName(FileOp op);

// Called before each fallible step of writing, moving or removing a file
// and of syncing a folder;
// a non-zero result is the system error code (errno on POSIX) that step
// fails with. A failing write writes part of its bytes first, as a full
// disk does. Empty clears it. Not for production use.
using FileFault = std::function<int(FileOp op, const std::string& path)>;
void SetFileFaultForTesting(FileFault fault);

// The injected error code for this step, or 0 (always 0 outside tests).
int InjectedFault(FileOp op, const std::string& path);

}  // namespace kelvora::platform
