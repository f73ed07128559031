#include "platform/file.h"

// The parts of File that do not depend on the platform.
namespace kelvora::platform {

File::~File() { Close(); }
File::File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = kInvalid; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = kInvalid;
  }
  return *this;
}

}  // namespace kelvora::platform
