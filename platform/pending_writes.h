// For the file backends: the whole-file writes under way, so that a process
// about to end lets them finish and leaves no temporary file behind.
#pragma once

#include <string>

namespace kelvora::platform {

// Registers one whole-file write for its lifetime. Once the process is
// stopping (FinishFileWritesForExit) a new write is not admitted.
class PendingWrite {
 public:
  PendingWrite();
  ~PendingWrite();
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

  bool admitted() const { return admitted_; }
  // The temporary file this write has created, removed at exit if the write
  // has not finished by then.
  void setTemp(const std::string& tmp);

 private:
  bool admitted_ = false;
};

}  // namespace kelvora::platform
