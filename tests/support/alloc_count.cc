/*
 * Replaces the global new and delete with versions over malloc that keep the live byte total and
 * its peak in two shared atomics. Each block carries its requested size in front of the caller's
 * memory, so whatever counted hands out has to be given back through release. On Windows the
 * operators are left alone and only the flag and the idle counters remain.
 */
#include "tests/support/alloc_count.h"

#include <cstdlib>
#include <new>

namespace kelvora::testing {

std::atomic<std::size_t> g_liveBytes{0};
std::atomic<std::size_t> g_peakBytes{0};

}  // namespace kelvora::testing

namespace {

// Room for the size while keeping malloc's alignment where that is 16 bytes: a block at 0x1000 is
// handed out as 0x1010.
constexpr std::size_t kHeader = 16;

[[maybe_unused]] void* counted(std::size_t n) {
  using kelvora::testing::g_liveBytes;
  using kelvora::testing::g_peakBytes;
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t live = g_liveBytes.fetch_add(n) + n;
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  for (std::size_t peak = g_peakBytes.load(); live > peak && !g_peakBytes.compare_exchange_weak(peak, live);) {
  }
  return static_cast<char*>(p) + kHeader;
}

[[maybe_unused]] void release(void* p) {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  kelvora::testing::g_liveBytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

#ifndef _WIN32
const bool kelvora::testing::kCounting = true;
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The library's nothrow forms (std::stable_sort's buffer) would call the
// forms above, but a sanitizer's run-time library brings its own: replaced
// here too, every block the deletes above free carries the count.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The exception must not leave a noexcept function, which would end the program; callers of this
  // form expect null.
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#else
const bool kelvora::testing::kCounting = false;
#endif
