#include "sync/src/p2p/large_block.h"

#include <sys/mman.h>

#include <cstdint>

namespace narvo::p2p {

namespace {

constexpr std::size_t round_up(std::size_t n) { return (n + kLargeBlock - 1) / kLargeBlock * kLargeBlock; }

}  // namespace

void* map_large_block(std::size_t n) {
  const std::size_t size = round_up(n);
  // Mapped with room for the alignment; the parts before and after the aligned block are
  // unmapped again.
  const std::size_t span = size + kLargeBlock;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (first + kLargeBlock - 1) & ~(static_cast<std::uintptr_t>(kLargeBlock) - 1);
  if (aligned > first) ::munmap(raw, aligned - first);
  const std::size_t tail = first + span - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void unmap_large_block(void* p, std::size_t n) noexcept { ::munmap(p, round_up(n)); }

void advise_large_pages(void* p, std::size_t n) noexcept {
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t mask = static_cast<std::uintptr_t>(kLargeBlock) - 1;
  const std::uintptr_t first = (from + mask) & ~mask;
  const std::uintptr_t last = (from + n) & ~mask;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace narvo::p2p
