// The page cache's sharded least-recently-used tracker.
//
// Every install or read of a page reports the access with the page's size (the sum of its
// fragments' log sizes) to `Lru::accessed`. Page id p belongs to shard p % 256 with index
// p / 256 inside it; each shard holds at most cache_capacity >> 8 bytes of pages. When a shard
// holds more, `accessed` returns the page ids to drop from memory (least recently used first
// within each eviction run) and the caller hands them to `PageCache::page_out` at once.
//
// Recording is lock-free: an access is one word (index in bits 0-55, log2 of the size rounded
// up to a power of two in bits 56-63) stored in a slot claimed by one atomic addition on the
// shard's current 64-slot `AccessBlock`. The thread that finds the block full installs a fresh
// one by compare-and-swap, pushes the full one on the shard's stack of full blocks, and then
// tries the shard's lock byte; whoever wins it applies every queued block to the shard's
// recency list and evicts. A thread that fails to get the lock never waits: the blocks stay
// for the next winner. Recency is therefore approximate (batches of 64, in stack order).
// Cost: uncontended, one atomic addition and one store (a few uncontended increments with
// the amortised block change and application); threads that record into the same shard at
// once share that shard's block, so there the addition is a contended one.
//
// Threads and memory: `accessed` may be called from any thread at once and needs the caller's
// pinned epoch guard, which keeps every block it loaded alive: applied blocks are released
// through the guard, because late claimers may still be adding to their counts. Only the
// holder of a shard's lock byte touches its entries, list, count and size.
//
// Waiting: the applier needs each claimed slot's record, which its claimer stores right after
// the claim. A claimer that is preempted in between is waited for with a bounded spin-then-
// yield wait; a slot still empty after that is skipped (the page is simply not re-ranked by
// that access). The skipped slot's claimer still holds the guard under which it loaded the
// block, so its late store lands in memory that has not been released. A record is never the
// value 0: the one access that would encode as 0 (index 0 with a size of 0 or 1) is recorded
// with size 2, so an empty slot always means "not written yet".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/src/epoch.h"

namespace vosk {

// A block of 64 access records. Zero-filled; a slot holding 0 has not been written yet.
struct alignas(64) AccessBlock {
  static constexpr std::uint64_t kSlots = 64;
  std::atomic<std::uint64_t> slots[kSlots] = {};
  std::atomic<std::uint64_t> claimed{0};  // slots claimed so far; may pass 64
  AccessBlock* next = nullptr;            // link on the stack of full blocks; set before push
};

class alignas(64) LruShard {
 public:
  explicit LruShard(std::uint64_t capacity = 0);
  ~LruShard();
  LruShard(const LruShard&) = delete;
  LruShard& operator=(const LruShard&) = delete;

  // Read-only view of a shard's recency list, for tests and diagnostics.
  struct State {
    std::vector<std::uint64_t> order;  // shard indices, most recently used first
    std::vector<std::uint64_t> sizes;  // the recorded size of each page in `order`
    std::uint64_t count;
    std::uint64_t size;
    std::uint64_t capacity;
  };

 private:
  friend class Lru;
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // One per shard index up to the highest index seen. The recency list is linked through the
  // entries themselves (indices), so applying an access never allocates a list node.
  struct Entry {
    std::uint64_t size = 0;  // recorded size while in the list, 0 otherwise
    std::uint64_t towards_head = kNone;
    std::uint64_t towards_tail = kNone;
    bool linked = false;
  };

  // Recorders (any thread). On their own cache line: every recorder reads `accesses_`, and
  // the applier's writes to the list below must not keep invalidating it.
  epoch::Atomic<AccessBlock> accesses_;             // block being filled
  std::atomic<AccessBlock*> full_blocks_{nullptr};  // stack of full blocks, newest first

  // Guarded by `locked_`.
  alignas(64) std::vector<Entry> entries_;
  std::uint64_t head_ = kNone;  // most recently used
  std::uint64_t tail_ = kNone;  // least recently used
  std::uint64_t count_ = 0;
  std::uint64_t capacity_;
  std::uint64_t size_ = 0;
  std::atomic<std::uint8_t> locked_{0};

  void unlink(std::uint64_t index);
  void link_at_head(std::uint64_t index);
  // Applies one record; appends evicted page ids to `out`.
  void apply(std::uint64_t record, std::uint64_t shard_no, std::vector<std::uint64_t>& out);
};

class Lru {
 public:
  static constexpr std::uint64_t kShards = 256;

  // Panics "Please configure the cache capacity to be at least 256 bytes" below 256.
  explicit Lru(std::uint64_t cache_capacity);
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // Records an access to `pid` with the page's `size`; returns the page ids to page out,
  // possibly none. Lock-free; see the header comment.
  std::vector<std::uint64_t> accessed(std::uint64_t pid, std::uint64_t size,
                                      const epoch::Guard& guard);

  // The record word for a page of shard index `index` and `size`.
  static std::uint64_t record(std::uint64_t index, std::uint64_t size);

  // Forgets every page's record and gives the records' memory back, for a cache whose
  // pages are all paged out right after (Db::release_cache): every shard is emptied under
  // its lock byte; for a shard that another thread is applying accesses to at that moment
  // it waits until that thread lets go (an application is short, and the caller holds no
  // lock byte). Blocks of accesses still queued are applied later as usual. So an access
  // recorded after the shard was emptied is never lost to it, and a page that is read back
  // after its page-out is known to the tracker (and can be evicted again).
  // The only place that waits for a lock byte; it must not be called by a thread that holds
  // one.
  void forget_all();

  // The state of shard `shard_no` if its lock byte is free (taken for the copy); none if
  // another thread is applying accesses to it right now.
  std::optional<LruShard::State> shard_state(std::uint64_t shard_no) const;

  // Holds shard `shard_no`'s lock byte, as a thread applying accesses to it does, until
  // the hold is destroyed. For tests of what meets a busy shard only.
  class ShardHold {
   public:
    ShardHold(ShardHold&& o) noexcept : locked_(std::exchange(o.locked_, nullptr)) {}
    ShardHold(const ShardHold&) = delete;
    ShardHold& operator=(const ShardHold&) = delete;
    ShardHold& operator=(ShardHold&&) = delete;
    ~ShardHold() {
      if (locked_ != nullptr) locked_->store(0, std::memory_order_release);
    }

   private:
    friend class Lru;
    explicit ShardHold(std::atomic<std::uint8_t>* locked) : locked_(locked) {}
    std::atomic<std::uint8_t>* locked_;
  };
  // None when the lock byte is taken.
  std::optional<ShardHold> hold_shard_for_test(std::uint64_t shard_no);

  // Claims a slot of shard `shard_no`'s current block without storing a record in it, as a
  // claimer preempted between its claim and its store would leave it. For tests of the
  // applier's bounded wait only.
  void claim_without_record_for_test(std::uint64_t shard_no, const epoch::Guard& guard);

 private:
  std::vector<std::uint64_t> apply_queued(LruShard& s, std::uint64_t shard_no,
                                          const epoch::Guard& guard);

  std::unique_ptr<LruShard[]> shards_;
};

}  // namespace vosk
