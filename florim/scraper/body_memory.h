// Memory for page bodies. A page of several MiB is read into fresh memory on every
// tick and given back after it, and with 4 KiB pages each tick pays a page fault per
// 4 KiB of it: on a virtual machine that costs more than reading the page. So a block
// of 2 MiB or more is mapped on its own, aligned to 2 MiB and offered to the kernel for
// transparent huge pages, one fault per 2 MiB, up to its last whole 2 MiB: the rest has
// 4 KiB pages, resident for what it holds. Unmapping the block gives it back at once.
// Smaller blocks come from the heap. Without huge pages the mapping works as any other.
//
//   Body body;            // a std::basic_string over BodyAllocator
//   body.reserve(length); // 2 MiB or more: a mapping of its own
#pragma once

#include <cstddef>
#include <string>

namespace florim::scraper {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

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
