#include "engine/src/lru.h"

#include <bit>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/src/panic.h"
#include "engine/src/log.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::uint64_t kIndexMask = 0x00FFFFFFFFFFFFFFULL;
constexpr unsigned kSizeShift = 56;
// How long the applier waits for a claimed slot's record before it skips the slot.
constexpr auto kSlotWait = std::chrono::milliseconds(10);
constexpr int kSpinsBeforeYield = 128;


inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Stores `record` in the next slot of `block` if one is left.
inline bool claim(AccessBlock* block, std::uint64_t record) {
  std::uint64_t slot = block->claimed.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= AccessBlock::kSlots) return false;
  block->slots[slot].store(record, std::memory_order_release);
  return true;
}

// The record of a slot, waiting a bounded time for its claimer to store it; 0 if it did not.
std::uint64_t await_record(const std::atomic<std::uint64_t>& slot) {
  std::uint64_t r = slot.load(std::memory_order_acquire);
  if (r != 0) return r;
  for (int i = 0; i < kSpinsBeforeYield; ++i) {
    cpu_relax();
    r = slot.load(std::memory_order_acquire);
    if (r != 0) return r;
  }
  auto deadline = std::chrono::steady_clock::now() + kSlotWait;
  do {
    std::this_thread::yield();
    r = slot.load(std::memory_order_acquire);
    if (r != 0) return r;
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

}  // namespace

LruShard::LruShard(std::uint64_t capacity)
    : accesses_(epoch::Shared<AccessBlock>::from_raw(new AccessBlock)), capacity_(capacity) {}

LruShard::~LruShard() {
  delete accesses_.load_unprotected().as_raw();
  AccessBlock* b = full_blocks_.load();
  while (b != nullptr) {
    AccessBlock* next = b->next;
    delete b;
    b = next;
  }
}

void LruShard::unlink(std::uint64_t index) {
  Entry& e = entries_[index];
  if (e.towards_head != kNone) {
    entries_[e.towards_head].towards_tail = e.towards_tail;
  } else {
    head_ = e.towards_tail;
  }
  if (e.towards_tail != kNone) {
    entries_[e.towards_tail].towards_head = e.towards_head;
  } else {
    tail_ = e.towards_head;
  }
  e.towards_head = e.towards_tail = kNone;
  e.linked = false;
}

void LruShard::link_at_head(std::uint64_t index) {
  Entry& e = entries_[index];
  e.towards_head = kNone;
  e.towards_tail = head_;
  if (head_ != kNone) entries_[head_].towards_head = index;
  head_ = index;
  if (tail_ == kNone) tail_ = index;
  e.linked = true;
}

void LruShard::apply(std::uint64_t record, std::uint64_t shard_no,
                     std::vector<std::uint64_t>& out) {
  std::uint64_t index = record & kIndexMask;
  std::uint64_t new_size = std::uint64_t{1} << (record >> kSizeShift);
  if (index >= entries_.size()) entries_.resize(index + 1);
  Entry& e = entries_[index];
  size_ = size_ - e.size + new_size;
  e.size = new_size;
  if (e.linked) {
    if (head_ != index) {
      unlink(index);
      link_at_head(index);
    }
  } else {
    link_at_head(index);
    ++count_;
  }
  // The page just accessed is at the head; `count_ > 1` keeps it.
  while (size_ > capacity_ && count_ > 1) {
    std::uint64_t victim = tail_;
    unlink(victim);
    Entry& v = entries_[victim];
    size_ -= v.size;
    v.size = 0;
    --count_;
    out.push_back(victim * Lru::kShards + shard_no);
  }
}

Lru::Lru(std::uint64_t cache_capacity) {
  if (cache_capacity < 256) panic("Please configure the cache capacity to be at least 256 bytes");
  shards_ = std::make_unique<LruShard[]>(kShards);
  for (std::uint64_t i = 0; i < kShards; ++i) shards_[i].capacity_ = cache_capacity >> 8;
}

std::uint64_t Lru::record(std::uint64_t index, std::uint64_t size) {
  // log2 of the smallest power of two >= size; sizes 0 and 1 count as 1. Capped at 2^63.
  std::uint64_t log2 = size < 2 ? 0 : std::min<std::uint64_t>(std::bit_width(size - 1), 63);
  std::uint64_t r = (index & kIndexMask) | log2 << kSizeShift;
  // 0 marks an unwritten slot; the only access that would encode as 0 counts as size 2.
  return r == 0 ? std::uint64_t{1} << kSizeShift : r;
}

std::vector<std::uint64_t> Lru::accessed(std::uint64_t pid, std::uint64_t size,
                                         const epoch::Guard& guard) {
  const std::uint64_t shard_no = pid % kShards;
  LruShard& s = shards_[shard_no];
  const std::uint64_t rec = record(pid / kShards, size);

  epoch::Shared<AccessBlock> block = s.accesses_.load(guard);
  if (claim(block.as_raw(), rec)) return {};

  // The block is full. Each round either installs a fresh block (and queues the full one) or
  // finds that another thread did; it ends as soon as this access has a slot. Every round
  // that finds a full block again means other threads stored 64 records meanwhile.
  bool pushed = false;
  for (;;) {
    auto* fresh = new AccessBlock;
    epoch::CasResult<AccessBlock> r =
        s.accesses_.compare_exchange(block, epoch::Shared<AccessBlock>::from_raw(fresh), guard);
    if (r.ok) {
      // Only this thread holds `full` now: queue it. The push retries only when another
      // block was pushed, or the stack taken, meanwhile. No ABA: a block is released only
      // through the guard, so none seen here can come back at the same address.
      AccessBlock* full = block.as_raw();
      AccessBlock* head = s.full_blocks_.load(std::memory_order_relaxed);
      do {
        full->next = head;
      } while (!s.full_blocks_.compare_exchange_weak(head, full, std::memory_order_release,
                                                     std::memory_order_relaxed));
      pushed = true;
      block = r.current;
      if (claim(fresh, rec)) break;
    } else {
      delete fresh;
      block = r.current;
      if (claim(block.as_raw(), rec)) {
        if (pushed) break;
        return {};
      }
    }
  }
  return apply_queued(s, shard_no, guard);
}

std::vector<std::uint64_t> Lru::apply_queued(LruShard& s, std::uint64_t shard_no,
                                             const epoch::Guard& guard) {
  std::vector<std::uint64_t> evicted;
  std::uint8_t unlocked = 0;
  if (!s.locked_.compare_exchange_strong(unlocked, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    return evicted;  // the current holder, or the next winner, applies the queued blocks
  }
  AccessBlock* b = s.full_blocks_.exchange(nullptr, std::memory_order_acquire);
  while (b != nullptr) {
    for (std::uint64_t i = 0; i < AccessBlock::kSlots; ++i) {
      std::uint64_t rec = await_record(b->slots[i]);
      if (rec == 0) {
        VOSK_LOG(Debug, "vosk::lru",
                 "access slot {} of shard {} was claimed but not written in time; skipped", i,
                 shard_no);
        continue;
      }
      s.apply(rec, shard_no, evicted);
    }
    AccessBlock* next = b->next;
    guard.defer_destroy(b);  // late claimers may still be adding to its count
    b = next;
  }
  if (s.locked_.exchange(0, std::memory_order_release) != 1) {
    panic("assertion failed: self.mu.lock.swap(false, Release)");
  }
  return evicted;
}

void Lru::forget_all() {
  for (std::uint64_t n = 0; n < kShards; ++n) {
    LruShard& s = shards_[n];
    // Waits out the shard's applier: it holds the byte for one application (bounded by the
    // records it waits for, see await_record) and takes it again only for the next full
    // block, so each retry is one the applier lost to us or a new application began.
    for (int spins = 0;; ++spins) {
      std::uint8_t unlocked = 0;
      if (s.locked_.compare_exchange_weak(unlocked, 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
      if (spins < kSpinsBeforeYield) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
    std::vector<LruShard::Entry>().swap(s.entries_);
    s.head_ = s.tail_ = LruShard::kNone;
    s.count_ = 0;
    s.size_ = 0;
    s.locked_.store(0, std::memory_order_release);
  }
}

std::optional<LruShard::State> Lru::shard_state(std::uint64_t shard_no) const {
  LruShard& s = shards_[shard_no];
  std::uint8_t unlocked = 0;
  if (!s.locked_.compare_exchange_strong(unlocked, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    return std::nullopt;
  }
  LruShard::State st{{}, {}, s.count_, s.size_, s.capacity_};
  for (std::uint64_t i = s.head_; i != LruShard::kNone; i = s.entries_[i].towards_tail) {
    st.order.push_back(i);
    st.sizes.push_back(s.entries_[i].size);
    if (st.order.size() > s.entries_.size()) panic("lru list of a shard has a cycle");
  }
  s.locked_.store(0, std::memory_order_release);
  return st;
}

std::optional<Lru::ShardHold> Lru::hold_shard_for_test(std::uint64_t shard_no) {
  LruShard& s = shards_[shard_no];
  std::uint8_t unlocked = 0;
  if (!s.locked_.compare_exchange_strong(unlocked, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return ShardHold(&s.locked_);
}

void Lru::claim_without_record_for_test(std::uint64_t shard_no, const epoch::Guard& guard) {
  shards_[shard_no].accesses_.load(guard)->claimed.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vosk
