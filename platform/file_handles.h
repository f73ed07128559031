// The file primitives of one operating system, private to the file layer:
// only platform/ and the log writer (which keeps its file open) include
// this; everything else goes through files.h. Each is one system call
// or a short fixed sequence of them, passes through the fault seam once
// (platform/fault.h), and names its path in its error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_types.h"

namespace kelvora::platform::os {

// An open file or folder: a descriptor on POSIX, a HANDLE on Windows.
// Closed by its destructor; movable, not copyable.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::intptr_t h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Windows calls answer -1 (files) or null (most other objects) at a
  // failure; on POSIX 0 is a descriptor like any other.
  bool valid() const { return h_ != kInvalid && !(kNullIsInvalid && h_ == 0); }
  std::intptr_t get() const { return h_; }
  std::intptr_t release() {
    std::intptr_t h = h_;
    h_ = kInvalid;
    return h;
  }
  // Closes it; the error of the close, which for a written file may be the
  // first sign of a failed write.
  Error close(const std::string& path);
  void reset();

  static constexpr std::intptr_t kInvalid = -1;
#ifdef _WIN32
  static constexpr bool kNullIsInvalid = true;
#else
  static constexpr bool kNullIsInvalid = false;
#endif

 private:
  std::intptr_t h_ = kInvalid;
};

// A new file that must not exist yet, never created through a link at its
// name; "exists" comes back as an error for which IsExists is true. Windows:
// no other program may open it while it is open, but it may be deleted.
//
// `hidden`: a temporary file that other programs must not take for a file
// of theirs while it is written (Windows: FILE_ATTRIBUTE_HIDDEN until
// Reveal; POSIX names it with a leading dot and needs nothing more).
//
// `readers`: others may read it while it is open (a log file; Windows only,
// POSIX never locks others out).
enum class Hidden { No, Yes };
enum class Readers { No, Yes };
Result<Handle> CreateExclusive(const std::string& path, unsigned mode, Hidden hidden = Hidden::No,
                               Readers readers = Readers::No);
// Opens an existing file to append to it: never through a link at its name,
// a plain file or (POSIX) a FIFO that someone reads, never a device, checked
// on the handle. Windows: others may read, write and delete it meanwhile.
Result<Handle> OpenAppend(const std::string& path);
// Makes a file made with Hidden::Yes an ordinary one again, before it gets
// its final name.
Error Reveal(const Handle& h, const std::string& path);

// Writes all bytes (a failure may leave part of them written).
Error WriteAll(const Handle& h, std::string_view data, const std::string& path);

// The file's bytes and metadata reach the disk.
Error SyncFile(const Handle& h, const std::string& path);

// Moves `from` onto `to`. With Existing::Keep a taken `to` is never
// replaced (an IsExists error), atomically where the file system allows.
Error Move(const std::string& from, const std::string& to, Existing existing);

// Opens an existing file for reading. `regularOnly`: never through a link,
// never waiting on a FIFO or device, and refused unless it is a regular
// file, checked on the handle that is returned (and then read).
// `writers`: Refused shares the file with no writer (Windows), so a program
// that holds it open for writing makes the open fail with an error for
// which IsInUse is true, and nobody can start writing while it is open.
// POSIX has no such refusal and opens it as with Allowed.
enum class Writers { Allowed, Refused };
Result<Handle> OpenRead(const std::string& path, bool regularOnly, Writers writers = Writers::Allowed);

// Reads from the handle to the end.
Result<std::string> ReadAll(const Handle& h, const std::string& path);
// Moves the handle's reading position to `offset` bytes from the start.
Error Seek(const Handle& h, std::int64_t offset, const std::string& path);

// The status of the open file.
Result<FileStatus> Status(const Handle& h, const std::string& path);

}  // namespace kelvora::platform::os
