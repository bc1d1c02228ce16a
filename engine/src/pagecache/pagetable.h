// The page table: page id -> the current in-memory state of that page.
//
// Two levels of fixed fan-out: a level-1 array of 2^19 slots, allocated zero-filled with the
// table, each slot empty or pointing to a level-2 array of 2^18 entries that is allocated
// zero-filled the first time a page id in its range is looked up and is never removed while
// the table lives. Page id p lives in level-1 slot p >> 18, level-2 entry p & 0x3FFFF; page
// ids 0 .. 2^37 - 1 fit, anything above is a programming error and panics.
//
// An entry is an epoch-protected atomic pointer (`epoch::Atomic`) that owns the object it
// points to. Once filled an entry never becomes empty again: the page cache replaces pages
// whole, by compare-and-swap, and hands the replaced object to the epoch guard. Tag bits
// are never set by the page cache; every read masks them off, and a word that is zero after
// masking is an empty entry.
//
// Threads: any number of threads call `entry`, `load`, `cas` and `fill` at once; there is no
// lock. The only race inside the table is the installation of a level-2 array, decided by one
// compare-and-swap on the level-1 slot; the loser frees its own (still empty) array. Every
// load of an entry and every use of the object it points to must happen under a pinned epoch
// guard; the object stays valid until that guard is released.
//
// Destruction: the table is destroyed by its single owner once no other thread can reach it.
// It frees every object still held by any entry and every level-2 array, wherever they lie:
// page ids are handed out densely, but a table with a hole (an empty level-2 array or entry in
// front of filled ones) must not leak what lies behind it.
//
// Generic over the entry type so that the table can be tested on its own; the page cache
// uses `PageTable` = `PageTableOf<Page>`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "engine/src/epoch.h"

namespace vosk {

namespace pagetable_detail {
inline constexpr unsigned kMaxPidBits = 37;
inline constexpr unsigned kLevel2Bits = 18;
inline constexpr std::uint64_t kMaxPid = std::uint64_t{1} << kMaxPidBits;  // exclusive
inline constexpr std::size_t kLevel1Fanout = std::size_t{1} << (kMaxPidBits - kLevel2Bits);
inline constexpr std::size_t kLevel2Fanout = std::size_t{1} << kLevel2Bits;
inline constexpr std::uint64_t kLevel2Mask = kLevel2Fanout - 1;

// "trying to access key of {}, which is higher than 2 ^ {}"
[[noreturn]] void pid_too_high(std::uint64_t pid);
// "assertion failed: old.is_null()"
[[noreturn]] void fill_not_empty();
}  // namespace pagetable_detail

template <class T>
class PageTableOf {
 public:
  using Entry = epoch::Atomic<T>;
  static constexpr std::uint64_t kMaxPid = pagetable_detail::kMaxPid;
  static constexpr unsigned kMaxPidBits = pagetable_detail::kMaxPidBits;

  PageTableOf()
      : level1_(static_cast<Level1*>(std::calloc(1, sizeof(Level1)))) {
    if (level1_.load() == nullptr) throw std::bad_alloc();
  }
  PageTableOf(const PageTableOf&) = delete;
  PageTableOf& operator=(const PageTableOf&) = delete;
  ~PageTableOf() {
    Level1* l1 = level1_.load();
    const std::size_t used = level1_used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
      Level2* l2 = l1->slots[i].load(std::memory_order_acquire);
      if (l2 == nullptr) continue;
      for (std::size_t j = 0; j < pagetable_detail::kLevel2Fanout; ++j) {
        epoch::Shared<T> p = l2->entries[j].load_unprotected();
        if (!p.is_null()) delete p.as_raw();
      }
      std::free(l2);
    }
    std::free(l1);
  }

  // The entry word of `pid`, creating its level-2 array on demand. Does not load the entry.
  // Panics for pid >= 2^37.
  Entry& entry(std::uint64_t pid) {
    if (pid >= kMaxPid) pagetable_detail::pid_too_high(pid);
    const std::size_t index = pid >> pagetable_detail::kLevel2Bits;
    std::atomic<Level2*>& slot = level1_.load()->slots[index];
    Level2* l2 = slot.load(std::memory_order_acquire);
    if (l2 == nullptr) {
      auto* fresh = static_cast<Level2*>(std::calloc(1, sizeof(Level2)));
      if (fresh == nullptr) throw std::bad_alloc();
      if (slot.compare_exchange_strong(l2, fresh, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        l2 = fresh;
        level2_count_.fetch_add(1, std::memory_order_relaxed);
        // Raise the bound of the teardown walk; retries only while other installs raise it.
        std::size_t used = level1_used_.load(std::memory_order_relaxed);
        while (used < index + 1 &&
               !level1_used_.compare_exchange_weak(used, index + 1, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
        }
      } else {
        std::free(fresh);  // another thread installed its array first; ours holds nothing
      }
    }
    return l2->entries[pid & pagetable_detail::kLevel2Mask];
  }

  // Loads the entry of `pid` (creating its level-2 array if needed).
  epoch::Shared<T> load(std::uint64_t pid, const epoch::Guard& guard) {
    return entry(pid).load(guard).with_tag(0);
  }

  // Replaces `expected` by `desired` in `entry`. On success the replaced object is handed to
  // the guard for deferred destruction and the table owns `desired`; on failure nothing was
  // published, the caller still owns `desired`, and `current` is what the entry holds.
  epoch::CasResult<T> cas(Entry& e, epoch::Shared<T> expected, epoch::Shared<T> desired,
                          const epoch::Guard& guard) {
    epoch::CasResult<T> r = e.compare_exchange(expected, desired, guard);
    if (r.ok) {
      if (!expected.is_null()) guard.defer_destroy(expected);
    } else {
      r.current = r.current.with_tag(0);
    }
    return r;
  }

  // Fills an empty entry with `page` (the table takes ownership). Panics if it was filled.
  void fill(Entry& e, T* page, const epoch::Guard& guard) {
    epoch::Shared<T> old = e.swap(epoch::Shared<T>::from_raw(page), guard);
    if (!old.is_null()) pagetable_detail::fill_not_empty();
  }

  // Level-2 arrays installed so far (they are never removed).
  std::size_t level2_arrays() const { return level2_count_.load(std::memory_order_relaxed); }

 private:
  struct Level2 {
    Entry entries[pagetable_detail::kLevel2Fanout];
  };
  // Zero bytes are a valid empty slot and a valid empty entry: both arrays come from calloc,
  // whose untouched pages cost no memory until used.
  struct Level1 {
    std::atomic<Level2*> slots[pagetable_detail::kLevel1Fanout];
  };
  static_assert(sizeof(std::atomic<Level2*>) == sizeof(void*));
  static_assert(sizeof(Level1) == 4 * 1024 * 1024);
  static_assert(sizeof(Level2) == 2 * 1024 * 1024);

  std::atomic<Level1*> level1_;
  std::atomic<std::size_t> level2_count_{0};
  // One past the highest level-1 slot ever filled: the teardown walks the slots below it,
  // empty ones included.
  std::atomic<std::size_t> level1_used_{0};
};

}  // namespace vosk
