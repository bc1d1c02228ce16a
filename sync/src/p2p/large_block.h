// Memory for the large byte buffers of messages: answers being built, messages being
// read.
//
// Each first touch of a fresh 4 KiB page costs a fault, and on virtual machines a fault
// costs tens of microseconds: a 64 MiB answer written into ordinary heap memory spends
// most of its time faulting, and holds the process's memory map while it does. A block of
// at least kLargeBlock bytes is therefore mapped on its own, aligned to 2 MiB and advised
// to be backed by 2 MiB pages where the system offers them (512 times fewer faults), and
// unmapped when it is freed, so its memory goes back to the system at once rather than
// waiting in the heap for a trim. Smaller blocks come from the heap as usual.
//
// The advice is a hint: where the system gives no large pages (or refuses the advice),
// the block is still ordinary, correct memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace narvo::p2p {

// The smallest block mapped on its own, and the unit its mapping is rounded up to.
inline constexpr std::size_t kLargeBlock = 2 * 1024 * 1024;

// `n` bytes aligned to 2 MiB, mapped for this block alone (std::bad_alloc when the system
// has no memory for it); given back by unmap_large_block with the same `n`.
void* map_large_block(std::size_t n);
void unmap_large_block(void* p, std::size_t n) noexcept;

// Advises the system to back the whole 2 MiB-aligned ranges inside [p, p + n) by large
// pages; for a buffer that the caller is about to fill. Does nothing for anything smaller.
void advise_large_pages(void* p, std::size_t n) noexcept;

// Bytes of memory in mapped blocks and in the written part of growing blocks, process-wide
// (for the accounting of tests and benchmarks: this memory bypasses the heap).
std::size_t large_block_bytes() noexcept;

// A buffer that grows in place up to a capacity fixed at its creation: the whole capacity is
// reserved as address space (no memory), and memory is given only to the part made
// writable by commit(), so a message read into it is never moved or copied as it grows, and
// what it holds is what was committed. The first kSmallPagesPart bytes use 4 KiB pages, the
// rest 2 MiB pages where the system offers them, so that a committed part holds at most one
// large page, an eighth of it, beyond what was committed. Move-only; the destructor gives
// address space and memory back to the system.
class GrowingBlock {
 public:
  static constexpr std::size_t kSmallPagesPart = 8 * kLargeBlock;

  GrowingBlock() = default;
  // std::bad_alloc when the address space cannot be reserved.
  explicit GrowingBlock(std::size_t capacity);
  GrowingBlock(GrowingBlock&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)), reserved_(std::exchange(o.reserved_, 0)),
        capacity_(std::exchange(o.capacity_, 0)), committed_(std::exchange(o.committed_, 0)) {}
  GrowingBlock& operator=(GrowingBlock&& o) noexcept;
  ~GrowingBlock();

  std::uint8_t* data() const noexcept { return base_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t committed() const noexcept { return committed_; }
  // Makes the first `n` bytes (at most the capacity) writable memory, faulted in at once
  // where the system can, rather than one page at a time as they are written. False when
  // the system refuses (no memory): the block stays as it was.
  bool commit(std::size_t n) noexcept;

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t reserved_ = 0;  // address space mapped at base_
  std::size_t capacity_ = 0;
  std::size_t committed_ = 0;
};

// An allocator for the buffers above: blocks of at least kLargeBlock bytes are mapped
// blocks, smaller ones come from operator new. Stateless; every instance is equal.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT(implicit)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlock) return static_cast<T*>(map_large_block(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlock) {
      unmap_large_block(p, bytes);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

// The text of a message in the making, in large-block memory.
using LargeText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;
// Bytes of a message being read, in large-block memory.
using LargeBytes = std::vector<unsigned char, LargeBlockAllocator<unsigned char>>;

}  // namespace narvo::p2p
