/*
 * Checks the page cache's records (pages, their fragment lists and updates), their debug text, and
 * page-out, which drops a page's content but keeps its fragments. The page-out fixture installs
 * pages straight into the cache's page table under an epoch guard. It then compares raw pointers
 * to see which entries were replaced. A stress test races LRU accesses, writers installing new
 * versions and page-outs on the same entries. It counts every broken invariant it sees.
 */
#include "engine/src/pagecache/mod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine/tests/support/poisoned_epoch.h"

namespace vosk {
namespace {

using namespace std::chrono_literals;
using epoch::Guard;
using epoch::Shared;

// Pairs a default Config, with only the cache capacity set, and a default-constructed Arc<File>.
RunningConfig with_capacity(std::uint64_t cache_capacity) {
  return RunningConfig(Config().cache_capacity(cache_capacity), Arc<File>());
}

// The pointer is inline at an offset equal to the lsn, so info(1, 8, 20) prints as Inline(8);
// log_size is what Page::size adds up.
CacheInfo info(std::uint64_t ts, Lsn lsn, std::uint64_t log_size) {
  return CacheInfo{ts, lsn, DiskPointer::new_inline(static_cast<LogOffset>(lsn)), log_size};
}

class PageCacheRecordsTest : public testing::PoisonedEpochTest {};

TEST_F(PageCacheRecordsTest, DerivedValuesOfAPage) {
  Page empty;
  EXPECT_EQ(empty.ts(), 0u);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.is_free());

  // size sums the fragments' log sizes: 40 + 17 + 9 = 66; ts comes from the last one, 6.
  Page linked{Update(Node{}), {info(4, 100, 40), info(5, 200, 17), info(6, 300, 9)}};
  EXPECT_EQ(linked.ts(), 6u) << "the ts of the last fragment";
  EXPECT_EQ(linked.size(), 66u);
  EXPECT_FALSE(linked.is_free());

  Page freed{Update::free(), {info(3, 50, 32)}};
  EXPECT_TRUE(freed.is_free());
  Page paged_out_free{std::nullopt, {info(3, 50, 32)}};
  EXPECT_FALSE(paged_out_free.is_free()) << "without an update a page is never free";
}

TEST_F(PageCacheRecordsTest, DebugForms) {
  // A blob pointer prints both of its arguments, in order.
  CacheInfo blob{2, 524308, DiskPointer::new_blob(4096, 524308), 29};
  EXPECT_EQ(fmt::format("{:?}", blob),
            "CacheInfo { ts: 2, lsn: 524308, pointer: Blob(4096, 524308), log_size: 29 }");
  EXPECT_EQ(debug_cache_infos({}), "[]");
  EXPECT_EQ(debug_cache_infos(CacheInfos{info(1, 8, 20), info(2, 30, 11)}),
            "[CacheInfo { ts: 1, lsn: 8, pointer: Inline(8), log_size: 20 }, "
            "CacheInfo { ts: 2, lsn: 30, pointer: Inline(30), log_size: 11 }]");

  EXPECT_EQ(Update::free().debug(), "Free");
  EXPECT_EQ(Update::counter(7).debug(), "Counter(7)");
  EXPECT_EQ(Update(Meta{}).debug(), fmt::format("Meta({:?})", Meta{}));
  EXPECT_EQ(Update(Node{}).debug(), fmt::format("Node({:?})", Node{}));

  Page counter{Update::counter(7), {info(1, 8, 20)}};
  EXPECT_EQ(fmt::format("{:?}", counter),
            "Page { update: Some(Counter(7)), cache_infos: "
            "[CacheInfo { ts: 1, lsn: 8, pointer: Inline(8), log_size: 20 }] }");
  EXPECT_EQ(Page{}.debug(), "Page { update: None, cache_infos: [] }");

  PageTable::Entry entry;
  entry.store(Shared<Page>::from_raw(&counter));
  PageView view{Shared<Page>::from_raw(&counter), &entry};
  // Formats the address as the debug output prints raw pointers; both tags are 0 because no tag
  // bits were set.
  const std::string addr = fmt::format("{}", fmt::ptr(static_cast<const void*>(&counter)));
  EXPECT_EQ(view.debug(), fmt::format("PageView {{ read: Shared {{ raw: {0}, tag: 0 }}, "
                                      "entry: Atomic {{ raw: {0}, tag: 0 }} }}",
                                      addr));
  // Clears the entry so it no longer refers to the stack page `counter` when the test ends.
  entry.store(Shared<Page>());

  EXPECT_EQ(fmt::format("{}", BATCH_MANIFEST_PID), "18446744073709550949");
}

TEST_F(PageCacheRecordsTest, PageCacheDebugShowsMaxAndTheFreeListInHeapOrder) {
  PageCache pc(with_capacity(1 << 20), 12);
  EXPECT_EQ(pc.debug(), "PageCache { max: 12 free: Mutex { data: [] } }\n");
  // The heap is printed in its stored order (9, 5, 7), not sorted.
  pc.free_list->heap = {9, 5, 7};
  EXPECT_EQ(pc.debug(), "PageCache { max: 12 free: Mutex { data: [9, 5, 7] } }\n");

  std::atomic<bool> locked{false}, done{false};
  // Holds the free-list mutex until `done`, so debug meets a locked mutex; it must print <locked>
  // rather than wait, or the test would hang.
  std::thread holder([&] {
    std::lock_guard lock(pc.free_list->mu);
    locked.store(true);
    while (!done.load()) std::this_thread::sleep_for(1ms);
  });
  while (!locked.load()) std::this_thread::yield();
  EXPECT_EQ(pc.debug(), "PageCache { max: 12 free: Mutex { data: <locked> } }\n");
  done.store(true);
  holder.join();
}

TEST_F(PageCacheRecordsTest, AccessorsOfTheWrongVariantPanic) {
  // The panic text names the accessor and the actual variant's debug form; as_meta and as_counter
  // word it without "non-".
  EXPECT_DEATH(Update::free().as_node(), "called as_node on non-Node: Free");
  EXPECT_DEATH(
      {
        Update u = Update::counter(3);
        u.as_node_mut();
      },
      "called as_node_mut on non-Node: Counter\\(3\\)");
  EXPECT_DEATH(Update(Node{}).as_link(), "called as_link on non-Link: Node\\(");
  EXPECT_DEATH(Update::counter(3).as_meta(), "called as_meta on Counter\\(3\\)");
  EXPECT_DEATH(Update::free().as_counter(), "called as_counter on Free");
  EXPECT_EQ(Update::counter(3).as_counter(), 3u);
  EXPECT_TRUE(Update(Meta{}).as_meta().inner.empty());
}

class PageOutTest : public PageCacheRecordsTest {
 protected:
  // A second cache with max 0, whose table the fixture fills by hand.
  PageCache pc{with_capacity(1 << 20), 0};

  // Fills the entry for pid with a new page and returns the raw pointer, so tests can check
  // whether page-out swapped it; filling an already filled entry panics.
  Page* install(PageId pid, std::optional<Update> update, std::vector<CacheInfo> infos) {
    Guard g;
    auto* page = new Page{std::move(update), std::move(infos)};
    pc.table.fill(pc.table.entry(pid), page, g);
    return page;
  }
  // Loads under a short-lived guard and returns the raw pointer, or nullptr for an empty entry.
  Page* current(PageId pid) {
    Guard g;
    return pc.table.load(pid, g).as_raw();
  }
};

TEST_F(PageOutTest, DropsContentKeepsFragmentsAndSkipsWhatMustStay) {
  // Only page 2 is a candidate: meta, counter, freed, fragment-less and already paged-out pages
  // must come back as the very same pointer.
  Page* meta = install(META_PID, Update(Meta{}), {info(1, 10, 30)});
  Page* counter = install(COUNTER_PID, Update::counter(5), {info(1, 40, 20)});
  install(2, Update(Node{}), {info(3, 100, 50), info(4, 200, 20)});
  Page* freed = install(3, Update::free(), {info(2, 300, 32)});
  Page* unlogged = install(4, Update(Node{}), {});
  Page* out = install(5, std::nullopt, {info(7, 400, 60)});

  Guard g;
  // Page 9 was never installed: its empty entry is skipped, not waited on.
  auto r = pc.page_out({META_PID, COUNTER_PID, 2, 3, 4, 5, 9, BATCH_MANIFEST_PID}, g);
  ASSERT_TRUE(r.has_value());

  EXPECT_EQ(current(META_PID), meta);
  EXPECT_EQ(current(COUNTER_PID), counter);
  EXPECT_EQ(current(3), freed);
  EXPECT_EQ(current(4), unlogged);
  EXPECT_EQ(current(5), out);
  EXPECT_EQ(current(9), nullptr);

  const Page& two = *current(2);
  EXPECT_FALSE(two.update.has_value());
  EXPECT_EQ(two.cache_infos, (std::vector<CacheInfo>{info(3, 100, 50), info(4, 200, 20)}));
  // Also compares the two fragments by value, in their original order.
  EXPECT_EQ(two.ts(), 4u) << "page-out keeps the ts, so concurrent writers retry";
}

// The road from an access to a page-out, with readers, writers that install new versions,
// and re-materialising readers all racing on the same entries. Checks that every loaded page
// is intact (poisoned releases would show), ts never goes back, and the LRU's evictions only
// ever strip content.
TEST_F(PageOutTest, StressAccessesEvictAndPageOutWhileOthersWrite) {
  // Ids 0 to 601 are filled, but the workers only pick from kFirst up.
  constexpr PageId kFirst = 2, kPids = 600;
  PageCache small(with_capacity(256 * 400), 0);  // ~400 bytes per shard: a page or two each
  for (PageId p = 0; p < kFirst + kPids; ++p) {
    Guard g;
    // Each page's first fragment has lsn equal to its pid, and its counter holds the pid; log_size
    // is 100 + pid % 50, e.g. 107 for pid 7.
    small.table.fill(small.table.entry(p),
                     new Page{Update::counter(p), {info(1, static_cast<Lsn>(p), 100 + p % 50)}}, g);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0}, evictions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 7);
      while (!stop.load(std::memory_order_relaxed)) {
        Guard g;
        PageId pid = kFirst + rng() % kPids;
        PageTable::Entry& e = small.table.entry(pid);
        Shared<Page> cur = small.table.load(pid, g);
        // A page may lose its content, but never its fragments or the first fragment's lsn.
        if (cur.is_null() || cur->cache_infos.empty() ||
            cur->cache_infos.front().lsn != static_cast<Lsn>(pid)) {
          bad.fetch_add(1);
          continue;
        }
        // A paged-out page has no update; one that has content must hold its own pid.
        if (cur->update && cur->update->as_counter() != pid) bad.fetch_add(1);
        // Threads 0 and 2 write; threads 1 and 3 only read and drive the LRU.
        if (t % 2 == 0) {
          // Writer or fix-up: install the content again, a new version every other time.
          CacheInfos infos = cur->cache_infos;
          // The new fragment's ts is one past the current one, so ts only grows; the list is
          // capped at 10 fragments.
          if (rng() % 2 == 0 && infos.size() < 10) {
            infos.push_back(info(cur->ts() + 1, 1000000 + pid, 10));
          }
          auto* next = new Page{Update::counter(pid), std::move(infos)};
          // A lost cas leaves `next` unpublished and still ours to delete.
          if (!small.table.cas(e, cur, Shared<Page>::from_raw(next), g).ok) delete next;
        }
        // `cur` stays readable under g even if it has been replaced meanwhile.
        std::uint64_t ts_before = cur->ts();
        // Reports the access with the page's size; the returned ids are the LRU's victims, which
        // are then paged out.
        std::vector<PageId> victims = small.lru.accessed(pid, cur->size(), g);
        evictions.fetch_add(victims.size());
        if (!small.page_out(victims, g).has_value()) bad.fetch_add(1);
        // Neither writers nor page-out may move a page's ts backwards.
        if (small.table.load(pid, g)->ts() < ts_before) bad.fetch_add(1);
      }
    });
  }
  // At least 400 ms of racing, and on until the LRU has evicted a few times: a loaded
  // machine may run the threads late (the cap only ends a test that would hang).
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 400ms ||
         (evictions.load() < 16 && std::chrono::steady_clock::now() - start < 120s)) {
    std::this_thread::sleep_for(10ms);
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0u);
  // Guards against a run in which the LRU never evicted and page-out was never exercised.
  EXPECT_GT(evictions.load(), 0u);
}

}  // namespace
}  // namespace vosk
