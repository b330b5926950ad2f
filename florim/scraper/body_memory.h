// Memory for page bodies. A page of several MiB is read into fresh memory on every
// tick and given back after it, so that florim holds little between ticks. A block of
// 2 MiB or more is mapped on its own, so that freeing it unmaps it at once, whatever
// the heap keeps, and it has 4 KiB pages, never transparent huge pages: on a virtual
// machine the guest hands whole free 2 MiB pages back to the host within seconds, and
// a huge page faulted in again then costs the host's faults too: 18 MiB of them about
// 40 ms of CPU a few seconds after the last tick, against 6 ms in 4 KiB pages.
// Smaller blocks come from the heap.
//
//   Body body;            // a std::basic_string over BodyAllocator
//   body.reserve(length); // 2 MiB or more: a mapping of its own
#pragma once

#include <cstddef>
#include <string>

namespace florim::scraper {

inline constexpr std::size_t kOwnMappingSize = std::size_t{2} << 20;

// `bytes` of memory; throws std::bad_alloc when there is none.
void* allocateBodyBlock(std::size_t bytes);
// Gives back a block of allocateBodyBlock; `bytes` as it was asked for.
void freeBodyBlock(void* block, std::size_t bytes) noexcept;

template <class T>
struct BodyAllocator {
  using value_type = T;
  BodyAllocator() = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateBodyBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { freeBodyBlock(p, n * sizeof(T)); }
  friend bool operator==(const BodyAllocator&, const BodyAllocator&) { return true; }
};

using Body = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

}  // namespace florim::scraper
