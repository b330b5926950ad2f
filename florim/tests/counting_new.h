// Replaces the global operator new and delete with versions that count every
// allocation, so that a program can show that a piece of code does not touch the heap.
// Replacements cannot be inline: include this in exactly one source file of a program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace florim::test {
inline std::atomic<long> heapAllocations{0};
}  // namespace florim::test

// The replacements pair malloc with free; g++ cannot see that through the inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  florim::test::heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
