// Page bodies in mappings of their own; see body_memory.h.
#include "scraper/body_memory.h"

#include <sys/mman.h>

#include <new>

namespace florim::scraper {
namespace {

constexpr std::size_t kPageSize = 4096;

std::size_t mappedSize(std::size_t bytes) {
  return (bytes + kPageSize - 1) & ~(kPageSize - 1);
}

}  // namespace

void* allocateBodyBlock(std::size_t bytes) {
  if (bytes < kOwnMappingSize) return ::operator new(bytes);
  const std::size_t size = mappedSize(bytes);
  if (size < bytes) throw std::bad_alloc();
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  // Where the kernel gives huge pages to every large mapping ("always"): not to this one.
  (void)::madvise(block, size, MADV_NOHUGEPAGE);
  return block;
}

void freeBodyBlock(void* block, std::size_t bytes) noexcept {
  if (bytes < kOwnMappingSize)
    ::operator delete(block, bytes);
  else
    ::munmap(block, mappedSize(bytes));
}

}  // namespace florim::scraper
