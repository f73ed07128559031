// Whole-file reads and writes, written once (fs.cc) over the primitives of
// each operating system (os_file.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace kelvora::platform {

// Reads the whole file. The error is a plain SystemError naming the path.
Result<std::string> ReadFile(const std::string& path);
// Reads a file that others may have placed: only a regular file, never
// through a link, and never blocking on a FIFO or device (opened without
// waiting and examined after the open). `atRead`, when given, receives the
// file's status as it was when the last byte was read. A file larger than
// `maxBytes` (when not negative) is refused before it is read.
Result<std::string> ReadRegularFile(const std::string& path, FileStatus* atRead = nullptr,
                                    std::int64_t maxBytes = -1);
// Reads a file another program may still be writing (a request), as
// ReadRegularFile does. On Windows no writer may hold the file while it is
// read: one that still does (whatever it lets others do) makes the read
// fail with an error for which IsInUse is true, meaning "not finished yet".
// POSIX has no such refusal; there the caller's size settle decides.
Result<std::string> ReadFinishedFile(const std::string& path, FileStatus* atRead);

// What a write does when a file (or link) is already at its final name.
enum class Existing { Replace, Keep };
// Whether a write syncs its folder after the move (so that the new name
// survives a power cut), or leaves that to the caller, who syncs each folder
// once after all of its new names (SyncFolder) and before anything depends
// on them.
enum class FolderSync { Now, Later };

// Writes a whole file so that its final name only ever holds a whole file:
// the bytes go to a new temporary file beside it (see TempSibling), are
// flushed to the disk, and the temporary file is then moved onto the final
// name. On any failure the temporary file is removed and the final name is
// untouched. A link at the final name is replaced or refused, never written
// through. With Existing::Keep a name that is taken is never replaced: the
// write fails with an error for which IsExists is true.
//
// The new file gets the permission bits `mode` as the process's umask allows
// (where the platform has them); a private mode (no group or other bits, as
// for files holding secrets) is exactly that. With FolderSync::Now (the
// default) the folder is synced after the move; a failure there is the
// write's error, though the file is in place.
Error WriteFile(const std::string& path, std::string_view data, unsigned mode, Existing existing = Existing::Replace,
                FolderSync sync = FolderSync::Now);
bool IsExists(const Error& e);
// "create <path>: the name is taken", an error for which IsExists is true:
// a new file's name that a file or link already holds.
Error NameTakenError(const std::string& path);
// The folder's new and removed names reach the disk (where the platform
// lets a program ask for it: not on Windows, whose NTFS logs them itself).
Error SyncFolder(const std::string& folder);

// 16 hexadecimal digits, new at every call (a generator per task, seeded
// from the system's randomness): names nobody can guess or take first.
std::string RandomName();
// A fresh temporary name in the folder of `path`: a leading ".", 16 random
// hexadecimal digits and a ".tmp" end (21 bytes whatever the final name),
// so that no file rule or reader of the folder takes it.
std::string TempSibling(const std::string& path);

Error RemoveFile(const std::string& path);

// The file a save of `path` is to write: where a link at that name leads
// (so that the link stays and its target gets the new content, written
// beside the target), or `path` itself. For files a person may have placed
// elsewhere on purpose (the configuration, the certificate container);
// never for names in shared folders.
std::string SaveTarget(const std::string& path);

// For a process about to end: from now on WriteFile refuses to start; the
// writes under way may finish within `limit`, and the temporary files of any
// that have not are removed. Returns how many were cut short.
int FinishFileWritesForExit(std::chrono::milliseconds limit);

}  // namespace kelvora::platform
