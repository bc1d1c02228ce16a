// vosk::Arc: the engine's shared pointer, with a strong count only.
//
// One heap block holds an atomic count (a machine word) followed by the value. A new block
// starts with count 1; a copy of an Arc adds one (the process aborts at once if the count
// is already at the largest value of its word); destroying a holder subtracts one, and the
// holder that takes the count from 1 to 0 destroys the value and frees the block. There is
// no weak count. An Arc that was moved from is empty (it points to nothing); every other
// Arc points to a live value.
//
// `Arc<std::uint8_t[]>` (alias `ArcBytes`) is the byte-buffer form that IVec uses: the block
// is the count word followed by the bytes, 8 + length rounded up to a multiple of 8 bytes,
// aligned to 8; the length travels beside the pointer, not inside the block.
//
// Threads: Arcs move and copy freely between threads. Only the count is shared; the value
// is never changed while it is shared (make_mut copies first).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "base/src/panic.h"

namespace vosk {

using narvo::panic;

namespace detail {
// Adds one holder; aborts when the count would wrap.
inline void arc_acquire(std::atomic<std::size_t>& count) noexcept {
  // Relaxed: a new holder comes from an existing one, which keeps the block alive.
  if (count.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::size_t>::max()) {
    std::abort();
  }
}
// Drops one holder; true when the caller was the last one and must free the block.
inline bool arc_release(std::atomic<std::size_t>& count) noexcept {
  // Release publishes this holder's writes; acquire makes every other holder's writes
  // visible to the one that destroys the value.
  return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}
}  // namespace detail

template <class T>
class Arc {
  struct Block {
    std::atomic<std::size_t> count;
    T value;
    template <class... A>
    explicit Block(A&&... a) : count(1), value(std::forward<A>(a)...) {}
  };

 public:
  Arc() noexcept = default;
  Arc(const Arc& o) noexcept : block_(o.block_) {
    if (block_ != nullptr) detail::arc_acquire(block_->count);
  }
  Arc(Arc&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  Arc& operator=(const Arc& o) noexcept {
    Arc(o).swap(*this);
    return *this;
  }
  Arc& operator=(Arc&& o) noexcept {
    Arc(std::move(o)).swap(*this);
    return *this;
  }
  ~Arc() { reset(); }

  // A new block with count 1 holding T(args...).
  template <class... A>
  static Arc make(A&&... args) {
    Arc a;
    a.block_ = new Block(std::forward<A>(args)...);
    return a;
  }

  void reset() noexcept {
    if (block_ != nullptr && detail::arc_release(block_->count)) delete block_;
    block_ = nullptr;
  }
  void swap(Arc& o) noexcept { std::swap(block_, o.block_); }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  T* get() const noexcept { return block_ ? &block_->value : nullptr; }
  T& operator*() const noexcept { return block_->value; }
  T* operator->() const noexcept { return &block_->value; }

  // The number of holders (a snapshot; it may change at once when other threads hold it).
  std::size_t strong_count() const noexcept {
    return block_ ? block_->count.load(std::memory_order_acquire) : 0;
  }
  bool ptr_eq(const Arc& o) const noexcept { return block_ == o.block_; }

  // A value this holder may change: when others hold the block too, the value is copied
  // into a new block with count 1 and this holder moves to it.
  T& make_mut() {
    if (block_->count.load(std::memory_order_acquire) != 1) {
      Arc fresh = make(std::as_const(block_->value));
      swap(fresh);
    }
    if (block_->count.load(std::memory_order_acquire) != 1) {
      panic("a block copied for one holder has other holders");
    }
    return block_->value;
  }

 private:
  Block* block_ = nullptr;
};

// The byte-buffer form: a pointer to [count word | bytes] and the length beside it.
template <>
class Arc<std::uint8_t[]> {
 public:
  Arc() noexcept = default;
  Arc(const Arc& o) noexcept : block_(o.block_), len_(o.len_) {
    if (block_ != nullptr) detail::arc_acquire(*count());
  }
  Arc(Arc&& o) noexcept : block_(std::exchange(o.block_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Arc& operator=(const Arc& o) noexcept {
    Arc(o).swap(*this);
    return *this;
  }
  Arc& operator=(Arc&& o) noexcept {
    Arc(std::move(o)).swap(*this);
    return *this;
  }
  ~Arc() { reset(); }

  // The size of the block for a buffer of `len` bytes: 8 + len rounded up to 8.
  static constexpr std::size_t block_size(std::size_t len) noexcept {
    return (sizeof(std::atomic<std::size_t>) + len + 7) & ~std::size_t{7};
  }

  // A new block with count 1 holding a copy of `bytes`. A 0-byte buffer still has its
  // count word.
  static Arc copy_from_slice(std::span<const std::uint8_t> bytes) {
    Arc a = allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(a.block_ + kHeader, bytes.data(), bytes.size());
    return a;
  }

  // A new block holding the bytes of `a` followed by those of `b`.
  static Arc copy_from_parts(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Arc out = allocate(a.size() + b.size());
    if (!a.empty()) std::memcpy(out.block_ + kHeader, a.data(), a.size());
    if (!b.empty()) std::memcpy(out.block_ + kHeader + a.size(), b.data(), b.size());
    return out;
  }

  // A new block of `len` bytes that `fill(std::uint8_t* bytes)` writes, every one of them,
  // before anything else can see the buffer.
  template <class F>
  static Arc build(std::size_t len, F&& fill) {
    Arc out = allocate(len);
    fill(out.block_ + kHeader);
    return out;
  }

  void reset() noexcept {
    if (block_ != nullptr && detail::arc_release(*count())) {
      count()->~atomic();
      std::free(block_);
    }
    block_ = nullptr;
    len_ = 0;
  }
  void swap(Arc& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(len_, o.len_);
  }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  const std::uint8_t* data() const noexcept { return block_ ? block_ + kHeader : nullptr; }
  std::size_t size() const noexcept { return len_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), len_}; }
  std::size_t strong_count() const noexcept {
    return block_ ? count()->load(std::memory_order_acquire) : 0;
  }
  bool ptr_eq(const Arc& o) const noexcept { return block_ == o.block_; }

  // Counted references handed out one by one: `add_holders(n)` adds n holders at once
  // (aborting when the count would wrap); each `adopt()` then makes a holder that takes
  // one of them, without touching the count; `give_back(n)` drops n of them that were
  // not adopted. This holder must stay non-empty while references are outstanding.
  void add_holders(std::size_t n) const noexcept {
    if (n == 0) return;
    // Relaxed, as for one copy: this holder keeps the block alive.
    if (count()->fetch_add(n, std::memory_order_relaxed) > std::numeric_limits<std::size_t>::max() - n) {
      std::abort();
    }
  }
  Arc adopt() const noexcept {
    Arc a;
    a.block_ = block_;
    a.len_ = len_;
    return a;
  }
  void give_back(std::size_t n) const noexcept {
    if (n == 0) return;
    // This holder stays, so the count cannot reach 0 here.
    if (count()->fetch_sub(n, std::memory_order_acq_rel) <= n) std::abort();
  }

 private:
  static constexpr std::size_t kHeader = sizeof(std::atomic<std::size_t>);
  static_assert(kHeader == 8);
  std::atomic<std::size_t>* count() const noexcept {
    return std::launder(reinterpret_cast<std::atomic<std::size_t>*>(block_));
  }

  // A block for `len` bytes with count 1; the bytes are left for the caller to fill.
  static Arc allocate(std::size_t len) {
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    if (len > kMax - 15) panic("a block of {} bytes is larger than any allocation", len);
    void* mem = std::malloc(block_size(len));  // malloc aligns to at least 16
    if (mem == nullptr) panic("failed to allocate Arc");
    Arc a;
    a.block_ = static_cast<std::uint8_t*>(mem);
    new (a.block_) std::atomic<std::size_t>(1);
    a.len_ = len;
    return a;
  }

  std::uint8_t* block_ = nullptr;
  std::size_t len_ = 0;
};

using ArcBytes = Arc<std::uint8_t[]>;

template <class T, class... A>
Arc<T> make_arc(A&&... args) {
  return Arc<T>::make(std::forward<A>(args)...);
}

}  // namespace vosk
