// Workers that share a request folder take turns with its uploads: one lock
// per folder, however its workers spell it (null: a worker without one).
#pragma once

#include <memory>
#include <mutex>

namespace kelvora::thread {

using FolderLock = std::shared_ptr<std::mutex>;

}  // namespace kelvora::thread
