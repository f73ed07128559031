// Files as the program uses them: their status and access, whole-file
// reads, and durable writes (a file appears under its name only whole),
// written once (files.cc) over the primitives of each operating system
// (file_handles.h, private to this layer). The one door to files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_types.h"

namespace kelvora::platform {

// The status of a path; a path that does not exist gives exists == false
// and no error. Symbolic links are followed.
Result<FileStatus> StatPath(const std::string& path);
// The same for the name itself: a link is reported as a link (not regular).
Result<FileStatus> StatPathNoFollow(const std::string& path);
// Whether this user may read and write the path (for a folder: list it and
// create files in it), as the system's access check answers, without
// creating anything. An error says what is missing.
Error CheckReadWrite(const std::string& path);

// Reads the whole file. The error is a plain SystemError naming the path.
Result<std::string> ReadFile(const std::string& path);
// The last `maxBytes` of a regular file (never through a link), from the
// start of a line.
Result<std::string> ReadTail(const std::string& path, std::int64_t maxBytes);

Error Remove(const std::string& path);
// Removes a file as a move would take it away: a read-only one too. On
// Windows its read-only attribute is cleared on that file alone, through the
// handle that then deletes it (never through a link at its name); POSIX
// needs nothing more than Remove (a file's own bits never keep it).
Error RemoveEvenReadOnly(const std::string& path);
// The folder's entries (new names, removed names) reach the disk. Windows:
// NTFS logs its metadata changes itself and gives no folder handle to flush
// without administrator rights, so there this asks nothing of the system.
Error SyncFolder(const std::string& folder);
// The path a link at `path` leads to in the end (links followed), or `path`
// itself when it is no link or does not exist.
std::string FinalTarget(const std::string& path);
// Reads a file that others may have placed: only a regular file, never
// through a link, and never blocking on a FIFO or device (opened without
// waiting and examined after the open). `atRead`, when given, receives the
// file's status as it was when the last byte was read. A file larger than
// `maxBytes` (when not negative) is refused before it is read.
Result<std::string> ReadRegularFile(const std::string& path, FileStatus* atRead = nullptr, std::int64_t maxBytes = -1);
// Reads a file another program may still be writing (a request), as
// ReadRegularFile does. On Windows no writer may hold the file while it is
// read: one that still does (whatever it lets others do) makes the read
// fail with an error for which IsInUse is true, meaning "not finished yet".
// POSIX has no such refusal; there the caller's size settle decides.
Result<std::string> ReadFinishedFile(const std::string& path, FileStatus* atRead);

// Whether a write syncs its folder after the move (so that the new name
// survives a power cut), or leaves that to the caller, who syncs each folder
// once after all of its new names (SyncFolder) and before anything depends
// on them.
enum class FolderSync { Now, Later };

// A new file written in pieces that appears under its name only whole: the
// bytes go to a new temporary file beside it (see TempSibling, hidden while
// written), and Commit flushes them to the disk and moves the file onto its
// name. Until then the name is untouched; a file never committed (a failure,
// a write abandoned) has its temporary file removed by the destructor. A
// link at the name is replaced or refused, never written through.
//
// The new file gets the permission bits `mode` as the process's umask allows
// (where the platform has them); a private mode (no group or other bits, as
// for files holding secrets) is exactly that. Errors name the file's name,
// never the temporary one. While the process is ending (FinishFileWritesForExit)
// no new file is started.
class DurableFile {
 public:
  static Result<DurableFile> Create(const std::string& path, unsigned mode);
  DurableFile(DurableFile&&) noexcept;
  DurableFile& operator=(DurableFile&&) noexcept;
  ~DurableFile();

  const std::string& path() const;
  // Appends bytes (a failure may leave part of them in the temporary file).
  Error Append(std::string_view data);
  // Flushes the bytes to the disk (the first time) and moves the file onto
  // its name. With Existing::Keep a name that is taken is never replaced:
  // the commit fails with an error for which IsExists is true and the file
  // stays ready for another name (Rename, then Commit again). Any other
  // failure ends the file. With FolderSync::Now the folder is synced after
  // the move; a failure there is the commit's error, though the file is in
  // place.
  Error Commit(Existing existing = Existing::Replace, FolderSync sync = FolderSync::Now);
  // Another name in the same folder, for the next Commit.
  void Rename(const std::string& path);

 private:
  struct State;
  explicit DurableFile(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Writes a whole file as a DurableFile: its name only ever holds a whole
// file, and with Existing::Keep a taken name is never replaced (an error for
// which IsExists is true).
Error WriteFile(const std::string& path, std::string_view data, unsigned mode, Existing existing = Existing::Replace,
                FolderSync sync = FolderSync::Now);

// How far a write under a free name counts on past names that are taken.
inline constexpr int kMaxTakenNames = 10000;
// What a write under a free name does with a name that already holds the
// same bytes: another name (Distinct), or takes that file as the write
// (Reuse: a copy made before, by a run that stopped before its next step).
enum class SameContent { Distinct, Reuse };
struct FreeName {
  std::string path;  // the name written
  int number = 1;    // 1: `path` as asked; n: NumberedName(path, n)
};
// Writes a whole new file under `path` or, while that name is taken, the
// first free one of NumberedName(path, 2), (path, 3) ... up to
// kMaxTakenNames, never replacing a file. The bytes are written and flushed
// once whatever the number of names tried.
Result<FreeName> WriteUnderFreeName(const std::string& path, std::string_view data, unsigned mode,
                                    FolderSync sync = FolderSync::Now, SameContent same = SameContent::Distinct);

// 16 hexadecimal digits, new at every call (a generator per task, seeded
// from the system's randomness): names nobody can guess or take first.
std::string RandomName();
// A fresh temporary name in the folder of `path`: a leading ".", 16 random
// hexadecimal digits and a ".tmp" end (21 bytes whatever the final name),
// so that no file rule or reader of the folder takes it.
std::string TempSibling(const std::string& path);

// For a process about to end: from now on WriteFile refuses to start; the
// writes under way may finish within `limit`, and the temporary files of any
// that have not are removed. Returns how many were cut short.
int FinishFileWritesForExit(std::chrono::milliseconds limit);

}  // namespace kelvora::platform
