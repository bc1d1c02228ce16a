/*
 * Tests the two-level page table on a small Item type. It covers lazy creation of level-2 arrays,
 * the id limit, fill and cas, epoch-deferred release of replaced items, freeing on drop, and
 * races. Item counts its live instances, and the fixture turns on release poisoning and checks the
 * count after draining. A leak or a double free therefore fails each test.
 */
#include "engine/src/pagecache/pagetable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace vosk {
namespace {

using namespace std::chrono_literals;
using epoch::Guard;
using epoch::Shared;

// The magic word and pid let a reader tell a live item of the right id from a released or foreign
// one; construction and destruction move `live`.
struct alignas(8) Item {
  static constexpr std::uint64_t kMagic = 0xFEEDFACE12345678ULL;
  static std::atomic<int> live;
  explicit Item(std::uint64_t p, std::uint64_t v = 0) : pid(p), version(v) { live.fetch_add(1); }
  ~Item() { live.fetch_sub(1); }
  // A released item overwritten by poisoning fails this check.
  bool intact(std::uint64_t p) const { return magic == kMagic && pid == p; }
  std::uint64_t magic = kMagic;
  std::uint64_t pid;
  std::uint64_t version;
};
std::atomic<int> Item::live{0};

using Table = PageTableOf<Item>;
// Entries per level-2 array: 2^18 = 262144, as the contiguity checks below show.
constexpr std::uint64_t kRange = std::uint64_t{1} << 18;

void drain() {
  // Reclaims at most ten times, so a reclamation that never empties cannot hang a test.
  for (int i = 0; i < 10 && epoch::pending() != 0; ++i) epoch::reclaim_now();
}

class PageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests here run alongside other threads, so they re-execute the binary instead of
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    drain();
    epoch::set_poison(true);
    // Zeroed after draining, so items released late by an earlier test don't count.
    Item::live.store(0);
  }
  void TearDown() override {
    drain();
    epoch::set_poison(false);
    // Positive means an item was never freed, negative that one was freed twice.
    EXPECT_EQ(Item::live.load(), 0) << "an item was leaked or freed twice";
  }
};

TEST_F(PageTableTest, LookUpCreatesOneLevel2ArrayPerRange) {
  Table t;
  EXPECT_EQ(t.level2_arrays(), 0u);
  Guard g;
  Table::Entry& e0 = t.entry(0);
  EXPECT_EQ(t.level2_arrays(), 1u);
  EXPECT_TRUE(e0.load(g).is_null()) << "a never-allocated page id has an empty entry";
  EXPECT_EQ(&t.entry(0), &e0);
  // Entries within a level-2 array are contiguous: entry(262143) is e0 plus 262143.
  EXPECT_EQ(&t.entry(kRange - 1), &e0 + (kRange - 1));
  EXPECT_EQ(t.level2_arrays(), 1u);
  // The last valid id lies in another range, so a second array is created.
  Table::Entry& last = t.entry(Table::kMaxPid - 1);
  EXPECT_EQ(t.level2_arrays(), 2u);
  EXPECT_TRUE(last.load(g).is_null());
  EXPECT_NE(&last, &t.entry(Table::kMaxPid - 2));
}

TEST_F(PageTableTest, PageIdAtTheLimitPanics) {
  // 2^37 itself is rejected.
  EXPECT_DEATH(
      {
        Table t;
        t.entry(std::uint64_t{1} << 37);
      },
      "trying to access key of 137438953472, which is higher than 2 \\^ 37");
}

TEST_F(PageTableTest, FillingAFilledEntryPanics) {
  EXPECT_DEATH(
      {
        Table t;
        Guard g;
        t.fill(t.entry(3), new Item(3), g);
        t.fill(t.entry(3), new Item(3), g);
      },
      "assertion failed: old.is_null\\(\\)");
}

TEST_F(PageTableTest, CasPublishesOrLeavesOwnershipWithTheCaller) {
  Table t;
  {
    Guard g;
    Table::Entry& e = t.entry(7);
    t.fill(e, new Item(7, 1), g);
    Shared<Item> v1 = t.load(7, g);
    auto* v2 = new Item(7, 2);
    // On success the old item is retired, not freed: it lives as long as guard g.
    auto won = t.cas(e, v1, Shared<Item>::from_raw(v2), g);
    ASSERT_TRUE(won.ok);
    EXPECT_EQ(t.load(7, g).as_raw(), v2);
    EXPECT_EQ(Item::live.load(), 2) << "the replaced item waits for the guard";
    EXPECT_EQ(v1->version, 1u) << "still readable under the guard that loaded it";

    auto* v3 = new Item(7, 3);
    // A stale expected value fails and reports the item now stored; the new item stays the
    // caller's.
    auto lost = t.cas(e, v1, Shared<Item>::from_raw(v3), g);
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.current.as_raw(), v2);
    delete v3;  // never published, still ours
  }
  drain();
  // Once drained only v2 is left; the table's drop frees it before TearDown counts.
  EXPECT_EQ(Item::live.load(), 1);
}

TEST_F(PageTableTest, ReplacedItemLivesWhileAnOlderGuardOnAnotherThreadDoes) {
  Table t;
  {
    Guard g;
    t.fill(t.entry(5), new Item(5, 1), g);
  }
  std::atomic<int> step{0};
  std::atomic<bool> intact{false};
  // The reader pins its guard and loads before the replacement, then waits on `step`.
  std::thread reader([&] {
    Guard g;
    Shared<Item> held = t.load(5, g);
    step.store(1);
    while (step.load() != 2) std::this_thread::sleep_for(1ms);
    intact.store(held->intact(5) && held->version == 1);
  });
  while (step.load() != 1) std::this_thread::yield();
  {
    Guard g;
    Shared<Item> cur = t.load(5, g);
    ASSERT_TRUE(t.cas(t.entry(5), cur, Shared<Item>::from_raw(new Item(5, 2)), g).ok);
  }
  // Forced reclamation still may not free the old item while that older guard lives.
  for (int i = 0; i < 10; ++i) epoch::reclaim_now();
  EXPECT_EQ(Item::live.load(), 2) << "the old item was released under a live older guard";
  step.store(2);
  reader.join();
  EXPECT_TRUE(intact.load());
  drain();
  EXPECT_EQ(Item::live.load(), 1);
}

// Page ids are handed out densely, but the table must not rely on it when it is dropped:
// items behind an empty entry, and whole level-2 arrays behind an empty level-1 slot, are
// freed too.
TEST_F(PageTableTest, DropFreesEveryItemAlsoBehindHoles) {
  // Holes: ids 3 and 4 are missing, range 1 has no array, range 2's array stays empty, and the
  // last id sits in the last range.
  const std::vector<std::uint64_t> pids = {0, 1, 2, 5, kRange - 1, 3 * kRange + 9,
                                           Table::kMaxPid - 1};
  {
    Table t;
    Guard g;
    for (std::uint64_t p : pids) t.fill(t.entry(p), new Item(p), g);
    // Looked up but never filled: an empty level-2 array in front of a filled one.
    t.entry(2 * kRange);
    EXPECT_EQ(Item::live.load(), static_cast<int>(pids.size()));
  }
  // Checked right after the scope, with no drain, so the drop must delete the items itself.
  EXPECT_EQ(Item::live.load(), 0);
}

TEST_F(PageTableTest, RacingLookUpsOfAFreshRangeInstallOneArray) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 4; ++round) {
    Table t;
    // Releases all eight threads together so they race to create the same fresh array.
    std::barrier start(kThreads);
    std::vector<Table::Entry*> seen(kThreads);
    std::vector<std::thread> threads;
    // Each thread takes entry base + i; subtracting i yields the array's start, which every thread
    // must agree on.
    const std::uint64_t base = (5 + round) * kRange;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        Table::Entry* mine = &t.entry(base + i);
        seen[i] = mine - i;
      });
    }
    for (auto& th : threads) th.join();
    // Exactly one array is installed, whichever thread wins.
    EXPECT_EQ(t.level2_arrays(), 1u);
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  }
}

// Readers check that whatever they load is a live item of the page id they asked for, while
// writers replace items and other threads race to create level-2 arrays. Released items are
// poisoned, so one freed while a reader could still hold it breaks the check (or trips
// AddressSanitizer).
TEST_F(PageTableTest, StressReadersWritersAndFreshRanges) {
  constexpr std::uint64_t kPids = 512;
  // Held by pointer so it can be destroyed before the final drain while poisoning is still on.
  auto t = std::make_unique<Table>();
  {
    Guard g;
    for (std::uint64_t p = 0; p < kPids; ++p) t->fill(t->entry(p), new Item(p), g);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> wins{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::minstd_rand rng(r);
      while (!stop.load(std::memory_order_relaxed)) {
        Guard g;
        for (int k = 0; k < 32; ++k) {
          std::uint64_t p = rng() % kPids;
          Shared<Item> s = t->load(p, g);
          // All 512 ids were filled and are only ever replaced, so null or a broken item is a
          // failure.
          if (s.is_null() || !s->intact(p)) bad.fetch_add(1);
        }
      }
    });
  }
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      std::minstd_rand rng(100 + w);
      while (!stop.load(std::memory_order_relaxed)) {
        Guard g;
        std::uint64_t p = rng() % kPids;
        Table::Entry& e = t->entry(p);
        Shared<Item> cur = e.load(g);
        // `cur` is never null here, since every id was filled; each version is one past the one it
        // replaces.
        auto* next = new Item(p, cur->version + 1);
        if (t->cas(e, cur, Shared<Item>::from_raw(next), g).ok) {
          wins.fetch_add(1);
        } else {
          delete next;
        }
      }
    });
  }
  // Loads ids in ranges 1 to 63, which are never filled, while the next thread creates those
  // ranges' arrays.
  threads.emplace_back([&] {
    std::uint64_t range = 1;
    while (!stop.load(std::memory_order_relaxed) && range < 64) {
      Guard g;
      if (!t->load(range * kRange + (range % 7), g).is_null()) bad.fetch_add(1);
      ++range;
    }
  });
  threads.emplace_back([&] {
    std::uint64_t range = 1;
    while (!stop.load(std::memory_order_relaxed) && range < 64) {
      t->entry(range * kRange);
      ++range;
    }
  });
  std::this_thread::sleep_for(500ms);
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(wins.load(), 0u);
  // Drops the table, then drains so the items it retired are freed before TearDown counts.
  t.reset();
  drain();
}

}  // namespace
}  // namespace vosk
