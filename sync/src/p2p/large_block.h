// Memory for the large byte buffers of messages: answers being built, responses being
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

#include <cstddef>
#include <new>
#include <string>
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
