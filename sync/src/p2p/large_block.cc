#include "sync/src/p2p/large_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and pages fault as written
#endif

namespace narvo::p2p {

namespace {

constexpr std::size_t round_up(std::size_t n) { return (n + kLargeBlock - 1) / kLargeBlock * kLargeBlock; }
constexpr std::size_t kPage = 4096;
constexpr std::size_t round_up_page(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

std::atomic<std::size_t> g_bytes{0};

// `size` bytes of address space aligned to 2 MiB (size a multiple of it), with `prot`.
void* map_aligned(std::size_t size, int prot, int flags) {
  // Mapped with room for the alignment; the parts before and after the aligned block are
  // unmapped again.
  const std::size_t span = size + kLargeBlock;
  void* raw = ::mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (first + kLargeBlock - 1) & ~(static_cast<std::uintptr_t>(kLargeBlock) - 1);
  if (aligned > first) ::munmap(raw, aligned - first);
  const std::size_t tail = first + span - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

std::size_t large_block_bytes() noexcept { return g_bytes.load(std::memory_order_relaxed); }

void* map_large_block(std::size_t n) {
  const std::size_t size = round_up(n);
  void* block = map_aligned(size, PROT_READ | PROT_WRITE, 0);
  ::madvise(block, size, MADV_HUGEPAGE);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  return block;
}

void unmap_large_block(void* p, std::size_t n) noexcept {
  ::munmap(p, round_up(n));
  g_bytes.fetch_sub(round_up(n), std::memory_order_relaxed);
}

GrowingBlock::GrowingBlock(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  reserved_ = round_up(capacity);
  // Not writable until committed: a stray write past the committed part faults at once.
  base_ = static_cast<std::uint8_t*>(map_aligned(reserved_, PROT_NONE, MAP_NORESERVE));
  const std::size_t small = std::min(reserved_, kSmallPagesPart);
  ::madvise(base_, small, MADV_NOHUGEPAGE);
  if (reserved_ > small) ::madvise(base_ + small, reserved_ - small, MADV_HUGEPAGE);
}

GrowingBlock& GrowingBlock::operator=(GrowingBlock&& o) noexcept {
  if (this != &o) {
    GrowingBlock gone(std::move(*this));
    base_ = std::exchange(o.base_, nullptr);
    reserved_ = std::exchange(o.reserved_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    committed_ = std::exchange(o.committed_, 0);
  }
  return *this;
}

GrowingBlock::~GrowingBlock() {
  if (!base_) return;
  ::munmap(base_, reserved_);
  g_bytes.fetch_sub(committed_, std::memory_order_relaxed);
}

bool GrowingBlock::commit(std::size_t n) noexcept {
  n = std::min(round_up_page(std::min(n, capacity_)), reserved_);
  if (n <= committed_) return true;
  std::uint8_t* from = base_ + committed_;
  const std::size_t len = n - committed_;
  if (::mprotect(from, len, PROT_READ | PROT_WRITE) != 0) return false;
  // A refusal (an older kernel, or memory short just now) leaves the pages to fault in as
  // they are written.
  ::madvise(from, len, MADV_POPULATE_WRITE);
  g_bytes.fetch_add(len, std::memory_order_relaxed);
  committed_ = n;
  return true;
}

void advise_large_pages(void* p, std::size_t n) noexcept {
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t mask = static_cast<std::uintptr_t>(kLargeBlock) - 1;
  const std::uintptr_t first = (from + mask) & ~mask;
  const std::uintptr_t last = (from + n) & ~mask;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace narvo::p2p
