// Every allocation of a test program that links alloc_count.cc is counted,
// so a test can see the most memory that was live at once during one
// operation. Not on Windows: there the statically linked C++ library keeps
// its own operator new for its own objects, and a replacement would free
// what it did not allocate (kCounting is false and nothing is counted).
#pragma once

#include <atomic>
#include <cstddef>

namespace kelvora::testing {

extern const bool kCounting;
extern std::atomic<std::size_t> g_liveBytes;
extern std::atomic<std::size_t> g_peakBytes;

// The most memory live at once during `f`, beyond what was live before.
template <class F>
std::size_t PeakDuring(F&& f) {
  const std::size_t base = g_liveBytes.load();
  g_peakBytes.store(base);
  f();
  return g_peakBytes.load() - base;
}

}  // namespace kelvora::testing
