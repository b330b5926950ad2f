// Huge-page mappings for large page bodies; see body_memory.h.
#include "scraper/body_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace florim::scraper {
namespace {

constexpr std::size_t kPageSize = 4096;

// Whole 4 KiB pages: a mapping that ends inside a 2 MiB range never gets a huge page
// there, so the last part of a body costs what it uses, not up to 2 MiB more.
std::size_t mappedSize(std::size_t bytes) {
  return (bytes + kPageSize - 1) & ~(kPageSize - 1);
}

}  // namespace

void* allocateBodyBlock(std::size_t bytes) {
  if (bytes < kHugePageSize) return ::operator new(bytes);
  const std::size_t size = mappedSize(bytes);
  if (size < bytes) throw std::bad_alloc();
  // One huge page more than needed, so that an aligned block fits; the ends are cut off.
  const std::size_t span = size + kHugePageSize;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t tail = start + span - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* block = reinterpret_cast<void*>(aligned);
  // A hint for the whole 2 MiB ranges: without it, 4 KiB pages.
  (void)::madvise(block, size & ~(kHugePageSize - 1), MADV_HUGEPAGE);
  return block;
}

void freeBodyBlock(void* block, std::size_t bytes) noexcept {
  if (bytes < kHugePageSize)
    ::operator delete(block, bytes);
  else
    ::munmap(block, mappedSize(bytes));
}

}  // namespace florim::scraper
