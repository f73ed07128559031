// The worker supervisor: one task per runnable thread of the configuration,
// and the wait until every one of them has ended.
//
// A thread runs when it has a title and its type is exactly "GET_FILE" (a
// poll loop) or "POST_FILE" (a watch of its request folder). Workers whose
// threads name the same request folder (by its identity, whatever the
// spelling: a trailing separator, a link, letter case on Windows) share one
// request-folder lock.
// A POST_FILE worker whose watch ends on a watcher error (exit_on_error off)
// gets two more watches 5 s apart; then a message box captioned with its
// title, and the process ends with status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "conf/config.h"
#include "thread/folder_lock.h"

namespace kelvora::thread {

// One watch of a request folder: gives the retry flag and the watch's error.
using WatchFn = std::function<std::pair<bool, Error>(const conf::Thread&, const FolderLock&)>;

// What the workers do outside themselves, replaceable in tests.
struct Hooks {
  // Pauses the calling worker; false stops it (tests step workers this way).
  std::function<bool(std::chrono::seconds)> pause;  // default: sleep, true
  WatchFn watch;                                    // default: WatchRequestFolder (watch.h)
  std::function<void(int)> exit;                    // default: flush logs, end the process
  // Runs once a stop has begun and no exchange is under way any more,
  // before the workers' pauses end: keeps what is still owed (the shell
  // spools the kept answers).
  std::function<void()> quiet;  // default: nothing
};
Hooks DefaultHooks();

// Starts the workers and returns when all have ended (always no error): by
// themselves, or after a stop (stop.h) once every exchange under way has
// ended and `quiet` has run.
Error Run(const Hooks& hooks = DefaultHooks());

void HttpGetFile(const std::string& title, const FolderLock& lock, const Hooks& hooks);
Error HttpPostFile(const std::string& title, const FolderLock& lock, const Hooks& hooks);

}  // namespace kelvora::thread
