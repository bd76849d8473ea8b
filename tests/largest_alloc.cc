// Every operator new of the executable goes through here, so a test can see
// the largest single allocation a call makes.
#include "tests/largest_alloc.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Largest single size requested since the last reset; tests set it to 0 before the call they
// measure.
std::atomic<std::size_t> g_largest_alloc{0};
std::atomic<std::size_t> g_alloc_count{0};

namespace {
void NoteAlloc(std::size_t n) {
  g_alloc_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = g_largest_alloc.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads seen, so the loop ends once the stored value is at
  // least n, and a larger value stored by another thread is never lowered.
  while (n > seen && !g_largest_alloc.compare_exchange_weak(seen, n)) {
  }
}

void* CountedAlloc(std::size_t n) {
  NoteAlloc(n);
  // malloc(0) may return null, so asking for one byte keeps bad_alloc for real failures only.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* CountedAlignedAlloc(std::size_t n, std::align_val_t al) {
  NoteAlloc(n);
  const std::size_t a = static_cast<std::size_t>(al);
  // aligned_alloc needs a size that is a multiple of the alignment, so n is rounded up; for
  // example n = 10 with a = 16 asks for 16.
  void* p = std::aligned_alloc(a, (std::max<std::size_t>(n, 1) + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  NoteAlloc(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  NoteAlloc(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t al) { return CountedAlignedAlloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return CountedAlignedAlloc(n, al); }
// Every form releases memory with std::free, which pairs with both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
