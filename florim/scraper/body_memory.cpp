// Huge-page mappings for large page bodies; see body_memory.h.
#include "scraper/body_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace florim::scraper {
namespace {

std::size_t mappedSize(std::size_t bytes) {
  return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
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
  (void)::madvise(block, size, MADV_HUGEPAGE);  // a hint: without it, 4 KiB pages
  return block;
}

void freeBodyBlock(void* block, std::size_t bytes) noexcept {
  if (bytes < kHugePageSize)
    ::operator delete(block, bytes);
  else
    ::munmap(block, mappedSize(bytes));
}

}  // namespace florim::scraper
