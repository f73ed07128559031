// What both local servers (the set-up and the settings pages) hold to.
#pragma once

#include <cstddef>

namespace kelvora::web {

// Largest request body, however it is framed: one with a Content-Length
// above it is refused with 413, one without a length (chunked, or none)
// with 411, before any of it is read.
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;
// Each connection carries one request. Its head must begin within
// kIdleSeconds and the whole request (head and body) arrive within
// kRequestSeconds; a connection that misses either is closed.
inline constexpr int kIdleSeconds = 2;
inline constexpr int kRequestSeconds = 5;
// Connections served at once per listener; each has a task of its own, so
// slow or idle ones cannot keep another request waiting.
inline constexpr std::size_t kConnectionTasks = 64;

// A typed value longer than this is neither kept for the form nor echoed in
// an address: no clinic ID or folder is that long.
inline constexpr std::size_t kMaxKeptValue = 4096;

}  // namespace kelvora::web
