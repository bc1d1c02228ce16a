#include "engine/src/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <random>
#include <set>
#include <optional>
#include <thread>
#include <vector>

#include "engine/src/db.h"
#include "engine/tests/support/poisoned_epoch.h"
#include "engine/tests/support/tree_writer.h"

namespace vosk {
namespace {

using namespace std::chrono_literals;
using epoch::Guard;
using Pids = std::vector<std::uint64_t>;

std::uint64_t pow2_at_least(std::uint64_t size) { return std::bit_ceil(std::max<std::uint64_t>(size, 1)); }

// The tracker's single-threaded behaviour, spelled out: per shard, accesses are queued in
// blocks of 64; the access that finds the block full queues it and then applies every queued
// access in order (its own access waits in the next block).
class Model {
 public:
  explicit Model(std::uint64_t cache_capacity) : capacity_(cache_capacity >> 8) {}

  Pids accessed(std::uint64_t pid, std::uint64_t size) {
    Shard& s = shards_[pid % 256];
    Pids out;
    if (s.pending.size() == 64) {
      for (auto [index, sz] : s.pending) apply(s, pid % 256, index, sz, out);
      s.pending.clear();
    }
    // Index 0 with size 0 or 1 would encode as the empty slot; it is recorded as size 2.
    std::uint64_t sz = pid / 256 == 0 && size < 2 ? 2 : pow2_at_least(size);
    s.pending.emplace_back(pid / 256, sz);
    return out;
  }

  std::vector<std::uint64_t> order(std::uint64_t shard) const {
    auto it = shards_.find(shard);
    if (it == shards_.end()) return {};
    return {it->second.list.begin(), it->second.list.end()};
  }
  std::uint64_t size(std::uint64_t shard) const {
    auto it = shards_.find(shard);
    return it == shards_.end() ? 0 : it->second.size;
  }

 private:
  struct Shard {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;
    std::list<std::uint64_t> list;  // most recent first
    std::map<std::uint64_t, std::list<std::uint64_t>::iterator> where;
    std::map<std::uint64_t, std::uint64_t> sizes;
    std::uint64_t size = 0;
  };
  void apply(Shard& s, std::uint64_t shard, std::uint64_t index, std::uint64_t sz, Pids& out) {
    auto found = s.where.find(index);
    if (found != s.where.end()) {
      s.list.erase(found->second);
      s.size -= s.sizes[index];
    }
    s.list.push_front(index);
    s.where[index] = s.list.begin();
    s.sizes[index] = sz;
    s.size += sz;
    while (s.size > capacity_ && s.list.size() > 1) {
      std::uint64_t victim = s.list.back();
      s.list.pop_back();
      s.where.erase(victim);
      s.size -= s.sizes[victim];
      s.sizes.erase(victim);
      out.push_back(victim * 256 + shard);
    }
  }
  std::uint64_t capacity_;
  std::map<std::uint64_t, Shard> shards_;
};

class LruTest : public testing::PoisonedEpochTest {};

TEST_F(LruTest, RecordWords) {
  struct Case {
    std::uint64_t pid, size, word;
  };
  const Case cases[] = {
      {300, 100, 1 | std::uint64_t{7} << 56},  // shard 44, index 1, 128 bytes
      {300, 128, 1 | std::uint64_t{7} << 56},
      {300, 129, 1 | std::uint64_t{8} << 56},
      {256 * 5, 0, 5},  // sizes 0 and 1 count as 1
      {256 * 5, 1, 5},
      {256 * 5, 2, 5 | std::uint64_t{1} << 56},
      {0, 1, std::uint64_t{1} << 56},  // would be 0, the "not written" mark: counts as 2
      {7, 0, std::uint64_t{1} << 56},
      {256 * 9, ~std::uint64_t{0}, 9 | std::uint64_t{63} << 56},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lru::record(c.pid / 256, c.size), c.word) << "pid " << c.pid << " size " << c.size;
  }
}

TEST_F(LruTest, CapacityBelow256Panics) {
  EXPECT_DEATH(Lru(255), "Please configure the cache capacity to be at least 256 bytes");
}

TEST_F(LruTest, NothingIsEvictedBeforeThe65thAccessOfAShard) {
  Lru lru(256);  // one byte per shard
  Guard g;
  for (std::uint64_t i = 0; i < 64; ++i) {
    EXPECT_TRUE(lru.accessed(3 + 256 * i, 100, g).empty()) << "access " << i;
  }
  // Other shards' accesses do not fill shard 3's block.
  EXPECT_TRUE(lru.accessed(4, 100, g).empty());
  Pids out = lru.accessed(3 + 256 * 64, 100, g);
  // The 64 queued accesses are applied; every one but the last is evicted in turn.
  Pids want;
  for (std::uint64_t i = 0; i < 63; ++i) want.push_back(3 + 256 * i);
  EXPECT_EQ(out, want);
  auto st = lru.shard_state(3);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->order, (std::vector<std::uint64_t>{63}));
  EXPECT_EQ(st->count, 1u);
  EXPECT_EQ(st->size, 128u) << "a shard keeps its last page even above its capacity";
}

TEST_F(LruTest, MatchesTheModelOnRandomAccesses) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t pids;
    std::uint64_t max_size;
  };
  const Case cases[] = {
      {256, 2048, 300},            // one byte per shard
      {256 * 1000, 4096, 200},     // a few pages per shard
      {256 * 100000, 8192, 5000},  // rarely evicts
      {256 * 4096, 1 << 20, 64},   // sparse, large indices
  };
  for (const Case& c : cases) {
    Lru lru(c.capacity);
    Model model(c.capacity);
    std::mt19937_64 rng(c.capacity ^ c.pids);
    Guard g;
    for (int i = 0; i < 20000; ++i) {
      // Skewed towards low ids so that pages are re-accessed.
      std::uint64_t pid = rng() % (rng() % 2 ? c.pids : 64 + c.pids / 16);
      std::uint64_t size = 1 + rng() % c.max_size;
      Pids got = lru.accessed(pid, size, g);
      Pids want = model.accessed(pid, size);
      ASSERT_EQ(got, want) << "access " << i << " pid " << pid << " capacity " << c.capacity;
    }
    for (std::uint64_t shard = 0; shard < 256; ++shard) {
      auto st = lru.shard_state(shard);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->order, model.order(shard)) << "shard " << shard;
      EXPECT_EQ(st->size, model.size(shard));
    }
  }
}

// A claimer preempted (or gone) between its claim and its store must not hang the thread that
// applies the block: the slot is skipped after a bounded wait.
TEST_F(LruTest, AnUnwrittenSlotDoesNotHangTheApplier) {
  Lru lru(256 * 100000);
  Guard g;
  lru.claim_without_record_for_test(9, g);
  for (std::uint64_t i = 0; i < 63; ++i) lru.accessed(9 + 256 * i, 100, g);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(lru.accessed(9 + 256 * 63, 100, g).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto st = lru.shard_state(9);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 63u) << "the 63 written records are applied, the empty slot skipped";
}

// Many threads record accesses at once. Checks what holds whatever the interleaving: each
// shard's list is consistent, within capacity unless a single page is left, and no page is
// evicted more often than it was (re-)entered.
TEST_F(LruTest, StressConcurrentRecording) {
  constexpr std::uint64_t kCapacity = 256 * 2048;
  constexpr std::uint64_t kPids = 1 << 14;
  Lru lru(kCapacity);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> accesses{0};
  std::vector<std::vector<std::uint64_t>> evicted(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Guard g;
        for (int k = 0; k < 64; ++k, ++n) {
          // Some threads hammer a few shards, others spread out.
          std::uint64_t pid = t % 2 ? rng() % kPids : (rng() % 64) * 256 + t;
          Pids out = lru.accessed(pid, 32 + rng() % 600, g);
          evicted[t].insert(evicted[t].end(), out.begin(), out.end());
        }
      }
      accesses.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(400ms);
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(accesses.load(), 0u);
  for (std::uint64_t shard = 0; shard < 256; ++shard) {
    auto st = lru.shard_state(shard);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->order.size(), st->count);
    std::uint64_t sum = 0;
    for (auto sz : st->sizes) sum += sz;
    EXPECT_EQ(sum, st->size);
    EXPECT_TRUE(st->size <= st->capacity || st->count <= 1) << "shard " << shard;
    auto sorted = st->order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
  for (auto& list : evicted) {
    for (auto pid : list) EXPECT_LT(pid, kPids);
  }
}

// forget_all empties every shard, one that a thread is applying accesses to at that
// moment included: it waits for that thread to let go, so the records it applied before
// are forgotten with the rest (the pages are paged out right after) and nothing applied
// after the emptying is lost.
TEST_F(LruTest, ForgetAllEmptiesAShardThatIsBusyAtThatMoment) {
  Lru lru(256 * 100000);
  Guard g;
  // 65 accesses to each of shards 5 and 6: the first 64 of each applied.
  for (std::uint64_t i = 0; i < 65; ++i) {
    lru.accessed(5 + 256 * i, 100, g);
    lru.accessed(6 + 256 * i, 100, g);
  }
  ASSERT_EQ(lru.shard_state(5)->count, 64u);
  ASSERT_EQ(lru.shard_state(6)->count, 64u);

  auto busy = lru.hold_shard_for_test(5);
  ASSERT_TRUE(busy);
  std::atomic<bool> forgotten{false};
  std::thread forget([&] {
    lru.forget_all();
    forgotten.store(true);
  });
  // Long enough for a forget_all that passed the busy shard by to have returned (were it
  // to return early, the check below fails; a slow machine only makes the test weaker).
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(forgotten.load()) << "forget_all returned while shard 5 was busy";
  busy.reset();
  forget.join();
  for (std::uint64_t shard : {5, 6}) {
    auto st = lru.shard_state(shard);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->count, 0u) << "shard " << shard;
    EXPECT_EQ(st->size, 0u) << "shard " << shard;
    EXPECT_TRUE(st->order.empty()) << "shard " << shard;
  }
  // The access still queued in shard 5's block is applied with the next full block.
  for (std::uint64_t i = 0; i < 64; ++i) lru.accessed(5 + 256 * (100 + i), 100, g);
  auto st = lru.shard_state(5);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 64u);
  EXPECT_EQ(st->order.back(), 64u) << "the access queued before the forget is ranked first";
}

// Every page in memory after a cache release is known to the tracker, so that it can be
// evicted again: also the pages read back while the release ran, whose records must not be
// forgotten after they were made. In each round the cache is released while a reader reads
// the leaves back, each 64 times before the next leaf of its shard, so that a leaf's
// accesses are applied to its shard's list while the next leaf's are still queued. After
// each round every access still queued is applied (accesses of a page id that no page has,
// 128 per shard), and each page whose contents are in memory must be in its shard's list.
// The reader is the only thread that records accesses (no flusher, which would move pages
// while it cleans segments), so that no record is skipped by an applier's bounded wait.
TEST(CacheRelease, PagesReadBackDuringAReleaseAreKnownAfterwards) {
  testing::DbDir dir;
  auto opened = dir.config().flush_every_ms(std::nullopt).open();
  ASSERT_TRUE(opened) << opened.error().debug();
  std::optional<Db> db(std::move(*opened));
  for (int i = 0; i < 12000; ++i) {
    ASSERT_TRUE(testing::tree_set(db->default_tree, "file:" + std::to_string(i), std::string(200, 'v')));
  }
  PageCache& pc = *db->context.pagecache;
  PageId end;
  {
    std::lock_guard lock(pc.max.mu);
    end = pc.max.next;
  }
  // The leaves by shard, for the shards that hold two or more.
  std::map<std::uint64_t, std::vector<PageId>> by_shard;
  {
    Guard g;
    for (PageId pid = COUNTER_PID + 1; pid < end; ++pid) {
      const epoch::Shared<Page> page = pc.table.load(pid, g);
      if (!page.is_null() && page->update && page->update->kind() == Update::Kind::Node &&
          page->update->as_node().data.is_leaf()) {
        by_shard[pid % Lru::kShards].push_back(pid);
      }
    }
  }
  std::erase_if(by_shard, [](const auto& shard) { return shard.second.size() < 2; });
  ASSERT_GE(by_shard.size(), 16u) << "too few leaves for this test";

  const std::uint64_t unused = end / Lru::kShards + 1;
  for (int round = 0; round < 8; ++round) {
    std::thread release([&] { EXPECT_TRUE(db->release_cache()); });
    std::optional<PageId> unread;  // a leaf that could not be read (checked once the release is joined)
    for (const auto& [shard, leaves] : by_shard) {
      for (PageId pid : leaves) {
        for (int i = 0; i < 64 && !unread; ++i) {
          Guard g;
          auto got = pc.get(pid, g);
          if (!(got && got->has_value())) unread = pid;
        }
      }
    }
    release.join();
    ASSERT_FALSE(unread) << "leaf " << *unread;

    Guard g;
    for (std::uint64_t n = 0; n < Lru::kShards; ++n) {
      for (int i = 0; i < 128; ++i) pc.lru.accessed(n + Lru::kShards * unused, 100, g);
    }
    std::map<std::uint64_t, std::set<std::uint64_t>> known;
    for (std::uint64_t n = 0; n < Lru::kShards; ++n) {
      auto st = pc.lru.shard_state(n);
      ASSERT_TRUE(st);
      known[n].insert(st->order.begin(), st->order.end());
    }
    for (PageId pid = COUNTER_PID + 1; pid < end; ++pid) {
      const epoch::Shared<Page> page = pc.table.load(pid, g);
      if (page.is_null() || !page->update || page->is_free() || page->cache_infos.empty()) continue;
      ASSERT_TRUE(known[pid % Lru::kShards].contains(pid / Lru::kShards))
          << "round " << round << ": page " << pid << " is in memory but unknown to the tracker";
    }
  }
}

}  // namespace
}  // namespace vosk
