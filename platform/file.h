// Open files and file status for writers that keep a file open (the log
// writer) and for checks of folders and files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::platform {

struct FileStatus {
  bool exists = false;
  bool isDir = false;
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits where the platform has them
  bool isRegular = false;  // a plain file (for StatPathNoFollow: not a link)
  std::int64_t modTimeNs = 0;  // last modification, nanoseconds since 1970 (as precise as the platform keeps it)
};

// The status of a path; a path that does not exist gives exists == false
// and no error. Symbolic links are followed.
Result<FileStatus> StatPath(const std::string& path);
// The same for the name itself: a link is reported as a link (not regular).
Result<FileStatus> StatPathNoFollow(const std::string& path);
Error RenamePath(const std::string& from, const std::string& to);
// Whether this user may read and write the path (for a folder: list it and
// create files in it), as the system's access check answers, without
// creating anything. An error says what is missing.
Error CheckReadWrite(const std::string& path);

// A file opened for writing. Movable, closed by its destructor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> OpenAppend(const std::string& path);
  // Creates or truncates, with the permission bits applied exactly.
  static Result<File> Create(const std::string& path, unsigned mode);
  // Creates a file that must not exist yet, never through a link planted at
  // the name (for files in folders that other users can write to); the
  // mode is taken as the umask allows.
  static Result<File> CreateNew(const std::string& path, unsigned mode);

  bool IsOpen() const { return handle_ != kInvalid; }
  // Writes all bytes; gives the number written before any failure.
  std::size_t Write(std::string_view data, Error* err = nullptr);
  void Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit File(std::intptr_t h) : handle_(h) {}
  std::intptr_t handle_ = kInvalid;
};

}  // namespace kelvora::platform
