/*
 * Tests the page cache layer from its records up. The first tests build Page, CacheInfo and Update
 * values by hand and check their derived values, debug text and page-out. FragmentTest covers how
 * updates become log messages and how stored bytes are decoded or refused as corruption.
 * PageCacheTest runs a PageCache over a MemoryLog, whose fault counters and hooks make claims,
 * accounting or completions fail and run code in the middle of an operation, or over the engine's
 * own log. It checks allocation, the free list, replace, link, cas_page, relocation, read-back and
 * meta roots, then runs threads against a model of every installed (pid, ts).
 */
#include "engine/src/pagecache/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "engine/src/crc32.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/fragment.h"
#include "engine/src/pagecache/logger.h"
#include "engine/src/prefix.h"
#include "engine/tests/support/log_bytes.h"
#include "engine/tests/support/memory_log.h"
#include "engine/tests/support/poisoned_epoch.h"

namespace vosk {
namespace {

using namespace std::chrono_literals;
using epoch::Guard;
using epoch::Shared;
using testing::MemoryLog;
using testing::TempDbDir;

// Runs epoch reclamation until nothing is pending, at most ten passes, so deferred frees and
// free-list pushes have taken effect before a test looks at them.
void drain() {
  for (int i = 0; i < 10 && epoch::pending() != 0; ++i) epoch::reclaim_now();
}

// A leaf without bounds, used as page content.
Node leaf(std::vector<std::pair<std::string, std::string>> kvs) {
  Node n;
  Leaf l;
  for (auto& [k, v] : kvs) {
    l.keys.emplace_back(k);
    l.values.emplace_back(v);
  }
  n.data = Data(std::move(l));
  return n;
}

Link set(const std::string& k, const std::string& v) { return Link::Set{IVec(k), IVec(v)}; }

// ---- the records and paging out ----

RunningConfig with_capacity(std::uint64_t cache_capacity) {
  // A config with only the cache capacity set and a default-constructed file handle; the tests
  // built on it install pages in the table by hand.
  return RunningConfig(Config().cache_capacity(cache_capacity), Arc<File>());
}

// A fragment record whose inline pointer is the lsn taken as an offset, so the debug text shows
// Inline(lsn) and records differ by lsn alone.
CacheInfo info(std::uint64_t ts, Lsn lsn, std::uint64_t log_size) {
  return CacheInfo{ts, lsn, DiskPointer::new_inline(static_cast<LogOffset>(lsn)), log_size};
}

class PageCacheRecordsTest : public testing::PoisonedEpochTest {};

// size sums the fragments' log_size, 40 + 17 + 9 = 66, and ts is the ts of the last fragment; a
// page with no fragments reports 0 for both.
TEST_F(PageCacheRecordsTest, DerivedValuesOfAPage) {
  Page empty;
  EXPECT_EQ(empty.ts(), 0u);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.is_free());

  Page linked{Update(Node{}), {info(4, 100, 40), info(5, 200, 17), info(6, 300, 9)}};
  EXPECT_EQ(linked.ts(), 6u) << "the ts of the last fragment";
  EXPECT_EQ(linked.size(), 66u);
  EXPECT_FALSE(linked.is_free());

  Page freed{Update::free(), {info(3, 50, 32)}};
  EXPECT_TRUE(freed.is_free());
  Page paged_out_free{std::nullopt, {info(3, 50, 32)}};
  EXPECT_FALSE(paged_out_free.is_free()) << "without an update a page is never free";
}

// A blob pointer prints both of its numbers, an empty list of infos prints [], each Update variant
// prints its name with its payload, and a Page shows None for a missing update.
TEST_F(PageCacheRecordsTest, DebugForms) {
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

  // A PageView prints the raw address and tag of both its read pointer and the entry's atomic. The
  // entry is emptied afterwards so it no longer points at the page on the stack.
  PageTable::Entry entry;
  entry.store(Shared<Page>::from_raw(&counter));
  PageView view{Shared<Page>::from_raw(&counter), &entry};
  const std::string addr = fmt::format("{}", fmt::ptr(static_cast<const void*>(&counter)));
  EXPECT_EQ(view.debug(), fmt::format("PageView {{ read: Shared {{ raw: {0}, tag: 0 }}, "
                                      "entry: Atomic {{ raw: {0}, tag: 0 }} }}",
                                      addr));
  entry.store(Shared<Page>());

  EXPECT_EQ(fmt::format("{}", BATCH_MANIFEST_PID), "18446744073709550949");
}

// The free list prints in the order its heap vector stores it, not sorted.
TEST_F(PageCacheRecordsTest, PageCacheDebugShowsMaxAndTheFreeListInHeapOrder) {
  PageCache pc(with_capacity(1 << 20), 12);
  EXPECT_EQ(pc.debug(), "PageCache { max: 12 free: Mutex { data: [] } }\n");
  pc.free_list->heap = {9, 5, 7};
  EXPECT_EQ(pc.debug(), "PageCache { max: 12 free: Mutex { data: [9, 5, 7] } }\n");

  std::atomic<bool> locked{false}, done{false};
  // Holds the free-list mutex until `done` is set. The main thread waits for `locked`, so debug
  // runs while the lock is surely held; it must print <locked> instead of waiting, or done.store
  // would never be reached.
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

// Each accessor of the wrong variant panics with a message showing the variant actually held; on
// the right variant, as_counter and as_meta return the payload.
TEST_F(PageCacheRecordsTest, AccessorsOfTheWrongVariantPanic) {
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

// Installs pages straight into the table and reads back the raw pointer an entry holds, so tests
// can tell whether page_out replaced a page or left the same object.
class PageOutTest : public PageCacheRecordsTest {
 protected:
  PageCache pc{with_capacity(1 << 20), 0};

  Page* install(PageId pid, std::optional<Update> update, std::vector<CacheInfo> infos) {
    Guard g;
    auto* page = new Page{std::move(update), std::move(infos)};
    pc.table.fill(pc.table.entry(pid), page, g);
    return page;
  }
  Page* current(PageId pid) {
    Guard g;
    return pc.table.load(pid, g).as_raw();
  }
};

// Only page 2 has content that page_out may drop: META, the counter, a free page, a page with no
// logged fragment and a page already paged out stay as they are.
TEST_F(PageOutTest, DropsContentKeepsFragmentsAndSkipsWhatMustStay) {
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

  // Identity, not equality: these entries still hold the very pages installed above.
  EXPECT_EQ(current(META_PID), meta);
  EXPECT_EQ(current(COUNTER_PID), counter);
  EXPECT_EQ(current(3), freed);
  EXPECT_EQ(current(4), unlogged);
  EXPECT_EQ(current(5), out);
  EXPECT_EQ(current(9), nullptr);

  // Page 2 now holds a page with no update but with both fragments, from which its content can be
  // read back.
  const Page& two = *current(2);
  EXPECT_FALSE(two.update.has_value());
  EXPECT_EQ(two.cache_infos, (std::vector<CacheInfo>{info(3, 100, 50), info(4, 200, 20)}));
  EXPECT_EQ(two.ts(), 4u) << "page-out keeps the ts, so concurrent writers retry";
}

// The road from an access to a page-out, with readers, writers that install new versions,
// and re-materialising readers all racing on the same entries. Checks that every loaded page
// is intact (poisoned releases would show), ts never goes back, and the LRU's evictions only
// ever strip content.
TEST_F(PageOutTest, StressAccessesEvictAndPageOutWhileOthersWrite) {
  // The LRU's shard capacity is 256 * 400 >> 8 = 400 bytes, so accesses of pages of 100 to 149
  // bytes soon evict.
  constexpr PageId kFirst = 2, kPids = 600;
  PageCache small(with_capacity(256 * 400), 0);  // ~400 bytes per shard: a page or two each
  // Every page is a counter holding its own pid, with a first fragment whose lsn is the pid, so
  // any thread can check a loaded page against its id.
  for (PageId p = 0; p < kFirst + kPids; ++p) {
    Guard g;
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
        // Writers only ever append to a copy of the fragments, so the first fragment's lsn must
        // still be the pid; an empty entry or a changed first fragment counts as bad.
        if (cur.is_null() || cur->cache_infos.empty() ||
            cur->cache_infos.front().lsn != static_cast<Lsn>(pid)) {
          bad.fetch_add(1);
          continue;
        }
        // A paged-out page has no update to check; one with content must still be the counter of
        // its pid.
        if (cur->update && cur->update->as_counter() != pid) bad.fetch_add(1);
        // Even threads reinstall the same counter, half the time with one more fragment whose ts
        // is one above the page's, so ts rises while evictions strip content.
        if (t % 2 == 0) {
          // Writer or fix-up: install the content again, a new version every other time.
          CacheInfos infos = cur->cache_infos;
          if (rng() % 2 == 0 && infos.size() < 10) {
            infos.push_back(info(cur->ts() + 1, 1000000 + pid, 10));
          }
          auto* next = new Page{Update::counter(pid), std::move(infos)};
          // A lost swap never published `next`, so it is deleted here.
          if (!small.table.cas(e, cur, Shared<Page>::from_raw(next), g).ok) delete next;
        }
        // ts is read before the access and page-out; page_out keeps ts, so a later load may only
        // show the same ts or a higher one.
        std::uint64_t ts_before = cur->ts();
        // Each access is recorded with the page's size and whatever the LRU evicts is paged out at
        // once, possibly a page another thread is changing.
        std::vector<PageId> victims = small.lru.accessed(pid, cur->size(), g);
        evictions.fetch_add(victims.size());
        if (!small.page_out(victims, g).has_value()) bad.fetch_add(1);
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
  EXPECT_GT(evictions.load(), 0u);
}

// ---- fragments as messages ----

class FragmentTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death statement in a freshly started child process rather than
  // a plain fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The kind follows the page's role and whether the fragment is over the blob threshold: META
// becomes InlineMeta or BlobMeta, the counter Counter or BlobNode, a Skip of the batch manifest
// BatchManifest. Combinations the table leaves out panic with the triple in the message.
TEST_F(FragmentTest, MessageKindByPageRoleAndBlob) {
  struct Case {
    PageId pid;
    LogKind role;
    bool over;
    MessageKind kind;
  } cases[] = {
      {META_PID, LogKind::Replace, false, MessageKind::InlineMeta},
      {META_PID, LogKind::Replace, true, MessageKind::BlobMeta},
      {COUNTER_PID, LogKind::Replace, false, MessageKind::Counter},
      {COUNTER_PID, LogKind::Replace, true, MessageKind::BlobNode},
      {BATCH_MANIFEST_PID, LogKind::Replace, false, MessageKind::InlineNode},
      {7, LogKind::Replace, false, MessageKind::InlineNode},
      {7, LogKind::Replace, true, MessageKind::BlobNode},
      {META_PID, LogKind::Link, false, MessageKind::InlineLink},
      {7, LogKind::Link, true, MessageKind::BlobLink},
      {COUNTER_PID, LogKind::Free, false, MessageKind::Free},
      {BATCH_MANIFEST_PID, LogKind::Skip, false, MessageKind::BatchManifest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_kind_for(c.pid, c.role, c.over), c.kind) << c.pid << " " << log_kind_name(c.role);
  }
  EXPECT_DEATH(message_kind_for(7, LogKind::Free, true),
               "unexpected combination of PageId, LogKind, and blob status: \\(7, Free, true\\)");
  EXPECT_DEATH(message_kind_for(7, LogKind::Skip, false), "unexpected combination");
  EXPECT_DEATH(message_kind_for(BATCH_MANIFEST_PID, LogKind::Skip, true), "unexpected combination");
  EXPECT_DEATH(message_kind_for(7, LogKind::Corrupted, false), "unexpected combination");
}

TEST_F(FragmentTest, RolesSizesAndTheBlobThreshold) {
  // Links log as Link, a free marker as Free, whole contents as Replace.
  EXPECT_EQ(log_role(Update(set("a", "b"))), LogKind::Link);
  EXPECT_EQ(log_role(Update::free()), LogKind::Free);
  EXPECT_EQ(log_role(Update(Node{})), LogKind::Replace);
  EXPECT_EQ(log_role(Update::counter(3)), LogKind::Replace);
  EXPECT_EQ(log_role(Update(Meta{})), LogKind::Replace);

  // A free marker has an empty body, and a counter's body is variable-length: 240 fits one byte,
  // 241 takes two.
  EXPECT_EQ(serialized_size(Update::free()), 0u);
  EXPECT_EQ(serialized_size(Update::counter(240)), 1u);
  EXPECT_EQ(serialized_size(Update::counter(241)), 2u);
  Node n = leaf({{"k", "v"}});
  // An Update holding a node serializes exactly as the node itself.
  EXPECT_EQ(serialized_size(Update(n)), serialized_size(n));
  EXPECT_EQ(serialize(Update(n)), serialize(n));

  // 512 KiB segments: the limit is 131,052 with the largest header.
  EXPECT_FALSE(over_blob_threshold(131020, 512 * 1024));
  EXPECT_TRUE(over_blob_threshold(131021, 512 * 1024));
  // The smallest segment still fits a counter and a free marker inline.
  EXPECT_FALSE(over_blob_threshold(9, 256));
}

// Each message kind decodes to its update: a blob node to the node, a counter kind to its number.
// A Free kind is no content fragment and reports a bug.
TEST_F(FragmentTest, DecodingByKindAndMerging) {
  Node base = leaf({{"a", "1"}});
  auto node = decode_fragment(MessageKind::BlobNode, 4, serialize(base));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->as_node(), base);
  EXPECT_EQ(decode_fragment(MessageKind::Counter, 1, serialize(std::uint64_t{99}))->as_counter(), 99u);
  auto freed = decode_fragment(MessageKind::Free, 4, {});
  ASSERT_FALSE(freed.has_value());
  EXPECT_EQ(freed.error(), Error::reportable_bug("non-link/replace found in pull of pid 4"));
  // Checksummed bytes that are no fragment of a tree page are refused, never trusted.
  EXPECT_EQ(decode_fragment(MessageKind::Canceled, 4, {}).error(), Error::corruption());
  EXPECT_EQ(decode_fragment(MessageKind::InlineNode, 4, std::vector<std::uint8_t>{0xff}).error(), Error::corruption());

  // merge_fragments applies the links in order onto the base: set b then delete a leaves only b. A
  // base that is itself a link, or a non-link among the links, is corruption.
  std::vector<Update> links{Update(set("b", "2")), Update(Link::Del{IVec("a")})};
  auto merged = merge_fragments(Update(base), links);
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_EQ(*merged, leaf({{"b", "2"}}));
  EXPECT_EQ(merge_fragments(Update(set("b", "2")), {}).error(), Error::corruption());
  std::vector<Update> not_links{Update(base)};
  EXPECT_EQ(merge_fragments(Update(base), not_links).error(), Error::corruption());
}

// What a misplaced but checksummed fragment may hold: each is refused as Corruption where
// the tree would otherwise panic or build on a node that breaks its invariants.
TEST_F(FragmentTest, StoredNodesAndDeltasThatBreakTheTreeAreCorruption) {
  // An index node with no bounds; keys[i] maps to pointers[i].
  auto index_of = [](std::vector<std::pair<std::string, PageId>> entries) {
    Node n;
    Index i;
    for (auto& [k, p] : entries) {
      i.keys.emplace_back(k);
      i.pointers.push_back(p);
    }
    n.data = Data(std::move(i));
    return n;
  };
  // Sets both bounds and the right sibling and derives prefix_len from the bounds, as a sound node
  // has it.
  auto bounded = [](Node n, std::string lo, std::string hi, PageId next) {
    n.lo = IVec(lo);
    n.hi = IVec(hi);
    n.next = next;
    n.prefix_len = prefix_len_for_bounds(n.lo.bytes(), n.hi.bytes());
    return n;
  };
  struct NodeCase {
    const char* what;
    Node node;
  };
  // Each of these breaks one rule: keys out of order, a prefix_len of 0 on bounds that share "a",
  // a leaf with merging_child set, an index merging its first child.
  Node unsorted = leaf({{"b", "1"}, {"a", "2"}});
  Node wrong_prefix = bounded(leaf({{"c", "1"}}), "ab", "ac", 9);
  wrong_prefix.prefix_len = 0;
  Node leaf_merging = leaf({{"a", "1"}});
  leaf_merging.merging_child = 7;
  Node merging_first = index_of({{"", 5}, {"m", 6}});
  merging_first.merging_child = 5;
  const NodeCase nodes[] = {
      {"keys out of order", unsorted},
      {"a key below lo", bounded(leaf({{"a", "1"}}), "b", "", 0)},
      {"a key at hi", bounded(leaf({{"m", "1"}}), "", "m", 9)},
      {"lo not below hi", bounded(leaf({}), "m", "c", 9)},
      {"a hi without a right sibling", bounded(leaf({}), "", "m", 0)},
      {"a prefix the bounds do not share", wrong_prefix},
      {"an index without keys", index_of({})},
      {"an index whose first key is not lo", index_of({{"b", 5}})},
      {"an index with a system page as child", index_of({{"", 1}})},
      {"a leaf merging a child", leaf_merging},
      {"a merge of the first child", merging_first},
  };
  // Every broken node is serialized as a sound one would be and must decode to corruption.
  for (const NodeCase& c : nodes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_fragment(MessageKind::InlineNode, 4, serialize(c.node)).error(), Error::corruption());
  }
  // A body that ends after the keys decodes with fewer values than keys.
  std::vector<std::uint8_t> short_values = serialize(leaf({{"a", "1"}, {"b", "2"}}));
  short_values.resize(short_values.size() - 2);
  EXPECT_EQ(decode_fragment(MessageKind::InlineNode, 4, short_values).error(), Error::corruption());

  struct LinkCase {
    const char* what;
    Node base;
    Link link;
  };
  // A node capped for a merge, an index already announcing child 6, and a plain index over
  // children 5 and 6 serve as bases for the refused deltas.
  Node capped = leaf({{"a", "1"}});
  capped.merging = true;
  Node announcing = index_of({{"", 5}, {"m", 6}});
  announcing.merging_child = 6;
  const Node index = index_of({{"", 5}, {"m", 6}});
  const LinkCase links[] = {
      {"a Set on an index node", index, set("b", "2")},
      {"a Del on an index node", index, Link::Del{IVec("b")}},
      {"a Set at hi", bounded(leaf({}), "", "m", 9), set("m", "2")},
      {"a Set below lo", bounded(leaf({}), "c", "", 0), set("b", "2")},
      {"a delta after the merge cap", capped, Link::Del{IVec("a")}},
      {"a merge intention on a leaf", leaf({}), Link::ParentMergeIntention{5}},
      {"a merge intention for the first child", index, Link::ParentMergeIntention{5}},
      {"a merge intention for no child", index, Link::ParentMergeIntention{9}},
      {"a second merge intention", announcing, Link::ParentMergeIntention{6}},
      {"a confirmation without an intention", index, Link::ParentMergeConfirm{}},
  };
  for (const LinkCase& c : links) {
    SCOPED_TRACE(c.what);
    // Checking the base first ensures the refusal below comes from the delta, not from the node it
    // is applied to.
    ASSERT_TRUE(decode_fragment(MessageKind::InlineNode, 4, serialize(c.base))) << "the base itself is sound";
    Node n = c.base;
    EXPECT_EQ(n.apply_stored(c.link).error(), Error::corruption());
    EXPECT_EQ(n, c.base) << "a refused delta changes nothing";
  }
  // The sound forms of the same deltas apply as `apply` does.
  Node n = index;
  // An intention for child 6 and then its confirmation remove key "m", leaving an index with only
  // child 5.
  ASSERT_TRUE(n.apply_stored(Link::ParentMergeIntention{6}));
  ASSERT_TRUE(n.apply_stored(Link::ParentMergeConfirm{}));
  EXPECT_EQ(n, index_of({{"", 5}}));
}

TEST_F(FragmentTest, ResultDebugForms) {
  // A RootChange with no value prints Ok(()); one holding a mismatch prints Err with the root
  // found, Some(12), or None when there was none.
  EXPECT_EQ(RootChange{}.debug(), "Ok(())");
  EXPECT_EQ((RootChange{std::optional<std::optional<PageId>>(std::in_place, 12)}).debug(), "Err(Some(12))");
  EXPECT_EQ((RootChange{std::optional<std::optional<PageId>>(std::in_place, std::nullopt)}).debug(),
            "Err(None)");
}

// ---- the page cache over a log in memory ----

class PageCacheTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSegment = 4096;  // fragments of 973 bytes or more are blobs

  // Poison is switched on before the cache is built, so a page used after reclamation released it
  // shows up as damaged.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    epoch::set_poison(true);
    make(1 << 20);
  }
  // The cache goes first, then the second log handle; drain then runs every deferred release while
  // poison is still on, before it is switched off for the next test.
  void TearDown() override {
    pc.reset();
    engine_log.reset();
    drain();
    epoch::set_poison(false);
  }

  // The old cache is destroyed before the new one is built; `log` keeps a raw pointer into the
  // MemoryLog the cache now owns, valid until the next make or TearDown.
  void make(std::uint64_t cache_capacity) {
    pc.reset();
    RunningConfig rc = testing::with_cache_capacity(dir.config(), cache_capacity);
    auto memory = std::make_unique<MemoryLog>(rc);
    log = memory.get();
    pc = std::make_unique<PageCache>(rc, 0, std::move(memory));
  }
  // A page cache over the engine's log, started at `position` of the `db` file.
  void make_over_engine_log(std::uint64_t cache_capacity, RecoveredLogPosition position = {}) {
    pc.reset();
    log = nullptr;
    RunningConfig rc = testing::with_cache_capacity(dir.config(), cache_capacity);
    auto queue = Arc<SegmentCleanQueue>::make();
    auto started = Log::start(rc, std::make_unique<SegmentAccountant>(rc, queue), queue, position);
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    engine_log.emplace(*started);
    pc = std::make_unique<PageCache>(rc, 0, page_log_of(std::move(*started)));
  }

  // META and the counter, as a new database starts.
  void bootstrap() {
    Guard g;
    ASSERT_EQ(pc->allocate(Update(Meta{}), g)->first, META_PID);
    ASSERT_EQ(pc->allocate(Update::counter(0), g)->first, COUNTER_PID);
  }
  // Returns 0 when the allocation fails, after the EXPECT has recorded the failure.
  PageId allocate(Update u) {
    Guard g;
    auto r = pc->allocate(std::move(u), g);
    EXPECT_TRUE(r.has_value());
    return r ? r->first : 0;
  }
  // A view of what the entry holds now, with the tag cleared; kept across later changes it becomes
  // the stale view several tests need.
  PageView view(PageId pid, const Guard& g) {
    PageTable::Entry& e = pc->table.entry(pid);
    return PageView{e.load(g).with_tag(0), &e};
  }
  Page* raw(PageId pid) {
    Guard g;
    return pc->table.load(pid, g).as_raw();
  }
  void page_out(PageId pid) {
    Guard g;
    ASSERT_TRUE(pc->page_out({pid}, g).has_value());
  }
  // Replaces the page whole, then adds `links` links; returns the expected content.
  Node chain(PageId pid, Node base, int links) {
    Guard g;
    auto r = pc->replace(pid, view(pid, g), base, g);
    EXPECT_TRUE(r && r->is_installed());
    for (int i = 0; i < links; ++i) {
      Link l = set("k" + std::to_string(i), "v" + std::to_string(i));
      base.apply(l);
      auto lr = pc->link(pid, view(pid, g), l, g);
      EXPECT_TRUE(lr && lr->is_installed());
    }
    return base;
  }

  TempDbDir dir{kSegment, "vosk-pagecache-test"};
  std::unique_ptr<PageCache> pc;
  MemoryLog* log = nullptr;
  std::optional<Log> engine_log;  // a second handle of the engine's log, when in use
};

TEST_F(PageCacheTest, AllocationTakesFreedIdsLargestFirstAfterTheGuardsGo) {
  bootstrap();
  // Pages 2 to 9 are allocated fresh.
  for (PageId want = 2; want < 10; ++want) EXPECT_EQ(allocate(Update(Node{})), want);
  {
    Guard g;
    ASSERT_TRUE(pc->free(5, view(5, g), g)->is_installed());
    ASSERT_TRUE(pc->free(9, view(9, g), g)->is_installed());
    EXPECT_TRUE(raw(5)->is_free());
    // This guard was pinned before the frees: the ids are not reusable while it lives.
    EXPECT_EQ(allocate(Update(Node{})), 10u);
  }
  drain();
  // After drain the freed ids come back largest first, 9 then 5, and only then does the next fresh
  // id, 11, follow.
  EXPECT_EQ(allocate(Update(Node{})), 9u);
  EXPECT_EQ(allocate(Update(Node{})), 5u);
  EXPECT_EQ(allocate(Update(Node{})), 11u);
  EXPECT_EQ(raw(9)->ts(), 3u) << "node, free, node again";
}

TEST_F(PageCacheTest, FreeRefusesTheSystemPagesAndADoubleFreePanics) {
  bootstrap();
  {
    Guard g;
    // The META view is passed for all three ids; each is refused with the same error.
    for (PageId pid : {META_PID, COUNTER_PID, BATCH_MANIFEST_PID}) {
      auto r = pc->free(pid, view(META_PID, g), g);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::unsupported("you are not able to free the first couple pages, "
                                              "which are allocated for system internal purposes"));
    }
  }
  PageId pid = allocate(Update(Node{}));
  // The inner guard must end before drain can run the deferred pushes, the second of which panics.
  EXPECT_DEATH(
      {
        {
          Guard g;
          if (!pc->free(pid, view(pid, g), g)->is_installed()) std::abort();
          // The caller read the free page and frees it again: that is installed too, and
          // the second deferred push finds the id on the list.
          if (!pc->free(pid, view(pid, g), g)->is_installed()) std::abort();
        }
        drain();
      },
      "pid 2 was double-freed");
}

TEST_F(PageCacheTest, ADoubleFreedIdPanicsWhenItsSecondPushRuns) {
  // The heap keeps its largest id at the front: pushing 4, 9 and 6 stores 9, 4, 6.
  FreeList list;
  push_free_pid(list, 4);
  push_free_pid(list, 9);
  push_free_pid(list, 6);
  EXPECT_EQ(list.heap, (std::vector<PageId>{9, 4, 6}));
  EXPECT_DEATH(push_free_pid(list, 4), "pid 4 was double-freed");
}

TEST_F(PageCacheTest, AFailedFreshAllocationHandsItsIdOutAgain) {
  bootstrap();
  const std::size_t before = log->messages().size();
  log->fail_claims = 1;
  {
    Guard g;
    // With the claim failing, the allocation returns an io error and leaves id 2's entry empty, so
    // the next allocation takes 2 again.
    auto r = pc->allocate(Update(Node{}), g);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io());
    EXPECT_TRUE(pc->table.load(2, g).is_null()) << "the id's entry is empty again";
  }
  EXPECT_EQ(allocate(Update(Node{})), 2u) << "no id is skipped";

  // A completion that fails after the swap was won: the allocation is undone all the same.
  Node big = leaf({{"big", std::string(2000, 'x')}});
  log->fail_complete = 1;
  {
    Guard g;
    // The 2000-byte value makes a blob; its completion fails after the swap, and the id is handed
    // out again as 3.
    auto r = pc->allocate(Update(big), g);
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_EQ(allocate(Update(big)), 3u);
  // Every id below max has a completed message: a later start finds no hole.
  std::set<PageId> logged;
  // Only completed messages count; aborted messages of the failed attempts do not.
  for (const auto& m : log->messages()) {
    if (m.completed) logged.insert(m.pid);
  }
  EXPECT_EQ(logged, (std::set<PageId>{0, 1, 2, 3}));
  EXPECT_GT(log->messages().size(), before);
}

TEST_F(PageCacheTest, AFailedReallocationPutsTheIdBackOnTheFreeList) {
  bootstrap();
  // The freed id is reused through the free list; its accounting fails, so the free page is
  // reinstalled and the id is pushed back.
  PageId pid = allocate(Update(Node{}));
  {
    Guard g;
    ASSERT_TRUE(pc->free(pid, view(pid, g), g)->is_installed());
  }
  drain();
  log->fail_mark_replace = 1;
  {
    Guard g;
    ASSERT_FALSE(pc->allocate(Update(Node{}), g).has_value());
    EXPECT_TRUE(raw(pid)->is_free()) << "the free page is back in the entry";
  }
  EXPECT_EQ(pc->free_list->heap, (std::vector<PageId>{pid}));
  EXPECT_EQ(allocate(Update(Node{})), pid);
}

TEST_F(PageCacheTest, ReplacingAChainLeavesOneFragmentAndTellsTheAccountantAboutAll) {
  bootstrap();
  PageId pid = allocate(Update(Node{}));
  chain(pid, leaf({{"a", "1"}}), 3);
  Guard g;
  // The chain holds the replace and three links: four fragments.
  PageView before = view(pid, g);
  ASSERT_EQ(before.cache_infos().size(), 4u);
  auto r = pc->replace(pid, before, leaf({{"z", "9"}}), g);
  ASSERT_TRUE(r && r->is_installed());
  const PageView& after = r->view();
  ASSERT_EQ(after.cache_infos().size(), 1u);
  EXPECT_EQ(after.ts(), before.ts() + 1);
  // The accountant is told of the new fragment and of all four fragments it replaces.
  MemoryLog::Replace last = log->replaces().back();
  EXPECT_EQ(last.pid, pid);
  EXPECT_EQ(last.old, before.cache_infos());
  EXPECT_EQ(last.info, after.cache_infos().front());
  EXPECT_EQ(log->links().size(), 3u);
}

TEST_F(PageCacheTest, ARetryFollowsAPageOutAndALostSwapGivesTheUpdateBack) {
  bootstrap();
  PageId pid = allocate(Update(leaf({{"a", "1"}})));
  Guard g;
  // The view is taken before a page-out, so the first swap fails on an entry that changed without
  // a new ts; cas_page aborts that message and retries with a second one.
  PageView seen = view(pid, g);
  page_out(pid);
  const std::size_t before = log->messages().size();
  auto r = pc->cas_page(pid, seen, Update(leaf({{"b", "2"}})), false, g);
  ASSERT_TRUE(r && r->is_installed());
  EXPECT_EQ(r->view().ts(), seen.ts() + 1);
  auto msgs = log->messages();
  ASSERT_EQ(msgs.size(), before + 2) << "the first message was cancelled, the retry completed";
  EXPECT_TRUE(msgs[before].aborted);
  EXPECT_TRUE(msgs[before + 1].completed);

  // Someone else's update raised the ts: the stale caller loses and gets its update back.
  auto lost = pc->cas_page(pid, seen, Update(leaf({{"c", "3"}})), false, g);
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(lost->is_installed());
  EXPECT_EQ(lost->view().read, r->view().read);
  EXPECT_EQ(lost->given_back(), Update(leaf({{"c", "3"}})));
  EXPECT_TRUE(log->messages().back().aborted);
}

TEST_F(PageCacheTest, ARelocationKeepsTheTsAndNeverRetries) {
  bootstrap();
  PageId pid = allocate(Update(Node{}));
  // Allocation at ts 1, a replace at 2 and six links bring the page to ts 8.
  chain(pid, leaf({{"a", "1"}}), 6);
  Guard g;
  PageView seen = view(pid, g);
  ASSERT_EQ(seen.ts(), 8u);
  // The last argument marks a relocation: the same content is written again and ts stays 8.
  auto r = pc->cas_page(pid, seen, Update(seen.update()->as_node()), true, g);
  ASSERT_TRUE(r && r->is_installed());
  EXPECT_EQ(r->view().ts(), 8u);
  page_out(pid);
  // After a page-out, a relocation from the old view loses without retrying.
  auto lost = pc->cas_page(pid, r->view(), Update(Node{}), true, g);
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(lost->is_installed()) << "a relocation of a moved page is obsolete";
}

TEST_F(PageCacheTest, BlobsAndMessageKindsOfWhatCasPageWrites) {
  bootstrap();
  Guard g;
  Meta big_meta;
  // A 1500-byte tree name in the meta pushes its fragment past the blob threshold; the counter
  // stays a Counter message even at 2^30.
  big_meta.set_root(IVec(std::string(1500, 'm')), 7);
  ASSERT_TRUE(pc->cas_page(META_PID, view(META_PID, g), Update(big_meta), false, g)->is_installed());
  EXPECT_EQ(log->messages().back().kind, MessageKind::BlobMeta);
  ASSERT_TRUE(pc->cas_page(COUNTER_PID, view(COUNTER_PID, g), Update::counter(1u << 30), false, g)
                  ->is_installed());
  EXPECT_EQ(log->messages().back().kind, MessageKind::Counter);

  PageId pid = allocate(Update(leaf({{"small", "x"}})));
  EXPECT_EQ(log->messages().back().kind, MessageKind::InlineNode);
  // The 1200-byte value goes to a blob: the fragment's blob lsn equals its own lsn, and a blob
  // file exists at the path the config derives from it.
  Node big = leaf({{"big", std::string(1200, 'b')}});
  auto r = pc->replace(pid, view(pid, g), big, g);
  ASSERT_TRUE(r && r->is_installed());
  const CacheInfo& ci = r->view().cache_infos().front();
  ASSERT_TRUE(ci.pointer.is_blob());
  EXPECT_EQ(ci.pointer.blob_lsn(), ci.lsn);
  EXPECT_EQ(log->messages().back().kind, MessageKind::BlobNode);
  EXPECT_TRUE(std::filesystem::exists(dir.config().blob_path(ci.lsn)));
  // Header of 8 bytes (kind, len 8, segment 0, pid) and the 8-byte blob lsn.
  EXPECT_EQ(ci.log_size, 4u + 1 + 1 + 1 + 1 + 8);

  auto freed = pc->free(pid, r->view(), g);
  ASSERT_TRUE(freed->is_installed());
  EXPECT_EQ(log->messages().back().kind, MessageKind::Free);
  EXPECT_EQ(freed->view().cache_infos().front().log_size, 8u) << "a Free message has no body";
}

// After a won swap the accountant or the completion fails: the error is returned and the
// page that was there before is back, so nothing names a message that is not in the log.
TEST_F(PageCacheTest, AFailureAfterAWonSwapPutsTheOldPageBack) {
  // Each case names a MemoryLog fault counter through a member pointer; setting it to 1 makes the
  // next such step fail.
  struct Case {
    const char* what;
    std::atomic<int> MemoryLog::*fault;
    bool link;
  } cases[] = {
      {"accounting of a replace", &MemoryLog::fail_mark_replace, false},
      {"completion of a replace", &MemoryLog::fail_complete, false},
      {"completion of a link", &MemoryLog::fail_complete, true},
  };
  bootstrap();
  PageId pid = allocate(Update(leaf({{"a", "1"}})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guard g;
    PageView before = view(pid, g);
    (log->*c.fault) = 1;
    bool failed;
    if (c.link) {
      failed = !pc->link(pid, before, set("b", "2"), g).has_value();
    } else {
      failed = !pc->replace(pid, before, leaf({{"c", "3"}}), g).has_value();
    }
    EXPECT_TRUE(failed);
    // The entry holds the very page the view read, and no global error was raised, since no other
    // page was built on the failed one.
    EXPECT_EQ(raw(pid), before.read.as_raw());
    EXPECT_FALSE(dir.config().global_error().has_value());
    // The page still reads back as it was.
    page_out(pid);
    // Reading back from the log shows the fragments the old page names are still valid.
    auto again = pc->get(pid, g);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->update()->as_node(), leaf({{"a", "1"}}));
  }
}

// The hook runs during the replace's accounting and installs a link on the new page before that
// accounting fails. The old page can no longer be put back, so the failure becomes the global
// error and later writes fail.
TEST_F(PageCacheTest, AFailureUnderAPageBuiltOnTheNewOneStopsWrites) {
  bootstrap();
  PageId pid = allocate(Update(leaf({{"a", "1"}})));
  Guard g;
  PageView before = view(pid, g);
  bool once = true;
  log->on_mark_replace = [&](PageId p) {
    if (p != pid || !once) return;
    once = false;
    // Another writer links onto the new page before its accounting is done.
    ASSERT_TRUE(pc->link(pid, view(pid, g), set("b", "2"), g)->is_installed());
  };
  log->fail_mark_replace = 1;
  auto r = pc->replace(pid, before, leaf({{"c", "3"}}), g);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(dir.config().global_error().has_value());
  EXPECT_EQ(*dir.config().global_error(), r.error().clone());
  Guard g2;
  EXPECT_FALSE(pc->cas_page(pid, view(pid, g2), Update(Node{}), false, g2).has_value());
}

TEST_F(PageCacheTest, ReadsRefuseSystemPagesAndFindNothingWhereNothingIs) {
  Guard g;
  // Before bootstrap neither META nor the counter exists, and both reads report a bug.
  EXPECT_EQ(pc->get_meta(g).error(),
            Error::reportable_bug("failed to retrieve META page which should always be present"));
  EXPECT_EQ(pc->get_idgen(g).error(),
            Error::reportable_bug("failed to retrieve counter page which should always be present"));
  bootstrap();
  // get serves only tree pages: each system id returns Unsupported.
  for (PageId pid : {META_PID, COUNTER_PID, BATCH_MANIFEST_PID}) {
    auto r = pc->get(pid, g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported);
  }
  EXPECT_EQ(pc->table.level2_arrays(), 1u) << "the refused ids were never looked up";
  // An id never allocated and an id whose page is free both read as no page, not as an error.
  EXPECT_FALSE(pc->get(77, g)->has_value());
  PageId pid = allocate(Update(Node{}));
  ASSERT_TRUE(pc->free(pid, view(pid, g), g)->is_installed());
  EXPECT_FALSE(pc->get(pid, g)->has_value());
  EXPECT_EQ(pc->get_idgen(g)->second, 0u);
  EXPECT_TRUE(pc->get_meta(g)->update()->as_meta().inner.empty());
}

TEST_F(PageCacheTest, APagedOutChainReadsBackMergedWithItsFragmentsAndTs) {
  bootstrap();
  PageId pid = allocate(Update(Node{}));
  // The chain holds a replace and two links; after page-out only the three fragment records stay.
  Node want = chain(pid, leaf({{"a", "1"}, {"k0", "old"}}), 2);
  CacheInfos infos = raw(pid)->cache_infos;
  ASSERT_EQ(infos.size(), 3u);
  page_out(pid);
  EXPECT_FALSE(raw(pid)->update.has_value());
  Guard g;
  auto r = pc->get(pid, g);
  ASSERT_TRUE(r && *r);
  // Read back, the page equals the merged chain and keeps the same fragment records, so its ts is
  // unchanged.
  EXPECT_EQ((*r)->update()->as_node(), want);
  EXPECT_EQ((*r)->cache_infos(), infos);
  EXPECT_EQ(raw(pid), (*r)->read.as_raw()) << "the materialised page is installed";

  // A big link goes to a blob and reads back the same way.
  Link big = set("big", std::string(1500, 'q'));
  // A 1500-byte link is written as BlobLink and merges on read-back like an inline link.
  want.apply(big);
  ASSERT_TRUE(pc->link(pid, **r, big, g)->is_installed());
  EXPECT_EQ(log->messages().back().kind, MessageKind::BlobLink);
  page_out(pid);
  EXPECT_EQ((*pc->get(pid, g))->update()->as_node(), want);
}

// Paging out a page that was read back and not changed since puts back the very page it was
// read from, as often as it is read again; a view of that page taken before the read-back
// still changes it. Once the page changes, a page-out makes a copy of the new fragments.
TEST_F(PageCacheTest, APageReadBackIsPagedOutToThePageItWasReadFrom) {
  bootstrap();
  PageId pid = allocate(Update(Node{}));
  Node want = chain(pid, leaf({{"a", "1"}}), 2);
  page_out(pid);
  Page* paged_out = raw(pid);
  ASSERT_FALSE(paged_out->update.has_value());
  const CacheInfos infos = paged_out->cache_infos;

  Guard before;  // pinned before any read-back: `paged_out` stays valid while it lives
  const PageView old_view = view(pid, before);
  for (int round = 0; round < 3; ++round) {
    {
      Guard g;
      auto r = pc->get(pid, g);
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->update()->as_node(), want);
      // The read-back page keeps a pointer to the paged-out page it was built from.
      EXPECT_EQ((*r)->page().paged_out.get(), paged_out) << round;
    }
    // Paging out again reinstalls that same object rather than a copy, round after round.
    page_out(pid);
    EXPECT_EQ(raw(pid), paged_out) << round;
    EXPECT_FALSE(raw(pid)->update.has_value());
    EXPECT_EQ(raw(pid)->cache_infos, infos);
  }

  Node changed = leaf({{"b", "2"}});
  // The view from before all read-backs still wins, since the ts never moved; the page changes at
  // ts + 1, and the new page holds no paged-out page.
  auto swapped = pc->cas_page(pid, old_view, Update(changed), false, before);
  ASSERT_TRUE(swapped && swapped->is_installed()) << (swapped ? swapped->debug() : swapped.error().debug());
  EXPECT_EQ(swapped->view().ts(), old_view.ts() + 1);
  EXPECT_EQ(swapped->view()->paged_out.get(), nullptr);
  // With nothing to go back to, page_out builds a new page from the new fragments.
  page_out(pid);
  EXPECT_NE(raw(pid), paged_out);
  EXPECT_EQ(raw(pid)->cache_infos, swapped->view().cache_infos());

  // Read back, then changed by a link: the cached page's successor holds no paged-out page.
  {
    // A link on a read-back page installs a successor with no paged-out page; the page-out after
    // it keeps the replace and the link, two fragments.
    Guard g;
    auto r = pc->get(pid, g);
    ASSERT_TRUE(r && *r);
    Link l = set("c", "3");
    changed.apply(l);
    auto linked = pc->link(pid, **r, l, g);
    ASSERT_TRUE(linked && linked->is_installed());
    EXPECT_EQ(linked->view()->paged_out.get(), nullptr);
  }
  page_out(pid);
  EXPECT_EQ(raw(pid)->cache_infos.size(), 2u);
  Guard g;
  EXPECT_EQ((*pc->get(pid, g))->update()->as_node(), changed);
}

// A node read back keeps its long strings in the one buffer its message was read into,
// and they outlive the page: paged out again and reclaimed, a value taken from it still
// holds its bytes. How long the message is expected to be only sizes the first read:
// every expectation, wrong or right, reads the same fragment.
TEST_F(PageCacheTest, ANodeReadBackSharesItsMessageBufferAndOutlivesItsPage) {
  bootstrap();
  PageId pid = allocate(Update(Node{}));
  const std::string v1(300, 'x'), v2(200, 'y');
  // A chain with no links is one replace: a single inline fragment.
  Node want = chain(pid, leaf({{"a", v1}, {"b", "short"}, {"c", v2}}), 0);
  const CacheInfos infos = raw(pid)->cache_infos;
  ASSERT_EQ(infos.size(), 1u);
  const CacheInfo& base = infos.front();
  ASSERT_TRUE(base.pointer.is_inline());

  // Expected lengths from 0 to 2^40, below, at and above the message's real size.
  const std::uint64_t hints[] = {0, 1, base.log_size - 1, base.log_size, base.log_size + 1, kSegment,
                                 std::uint64_t{1} << 40};
  for (std::uint64_t hint : hints) {
    SCOPED_TRACE(hint);
    // pull reads the fragment from the log; both long values must be subslices of one shared
    // buffer.
    auto u = pc->pull(pid, base.lsn, base.pointer, hint);
    ASSERT_TRUE(u) << u.error().debug();
    ASSERT_EQ(u->as_node(), want);
    const Leaf& l = u->as_node().data.leaf();
    ASSERT_EQ(l.values[0].form(), IVec::Form::Subslice);
    ASSERT_EQ(l.values[2].form(), IVec::Form::Subslice);
    EXPECT_TRUE(l.values[0].shared_buffer()->ptr_eq(*l.values[2].shared_buffer()));
  }

  // `kept` is taken from a read-back page and outlives it.
  IVec kept;
  {
    page_out(pid);
    Guard g;
    auto r = pc->get(pid, g);
    ASSERT_TRUE(r && *r);
    ASSERT_EQ((*r)->update()->as_node(), want);
    kept = (*r)->update()->as_node().data.leaf().values[0];
  }
  // After page-out and reclamation the page holds no content, yet `kept` still reads its 300
  // bytes, because it holds a share of the buffer.
  page_out(pid);
  drain();  // the materialised page is reclaimed
  EXPECT_FALSE(raw(pid)->update.has_value());
  EXPECT_EQ(kept.as_string_view(), v1);
}

TEST_F(PageCacheTest, AFailedReadIsReturnedOnlyWhenThePageHeldStill) {
  bootstrap();
  PageId pid = allocate(Update(leaf({{"a", "1"}})));
  page_out(pid);
  const CacheInfo ci = raw(pid)->cache_infos.front();
  // Cancel the message in place: the read finds a cancelled message.
  std::vector<std::uint8_t> msg(ci.log_size);
  // The message's bytes are read from the file first, so they can be restored later.
  ASSERT_TRUE(dir.config().file()->pread_exact(msg, ci.pointer.lid()).has_value());
  // A Canceled message with the same pid and body has the same length, so it overwrites the
  // original in place.
  const std::vector<std::uint8_t> body = serialize(leaf({{"a", "1"}}));
  const std::vector<std::uint8_t> cancelled = testing::message_bytes(
      message_kind_byte(MessageKind::Canceled), 0, pid, body);
  ASSERT_EQ(cancelled.size(), msg.size());
  log->overwrite(ci.pointer.lid(), cancelled);
  Guard g;
  auto r = pc->get(pid, g);
  ASSERT_FALSE(r.has_value());
  // The entry still holds the page that was read, so the failure is returned, naming the pointer.
  EXPECT_EQ(r.error(), Error::corruption(ci.pointer));

  // Relocated between the failed read and the next: the new fragment is read.
  log->overwrite(ci.pointer.lid(), msg);
  Node moved = leaf({{"a", "1"}});
  bool once = true;
  // The hook runs once inside the second get: it cancels the old message again, relocates the page
  // with the same content and pages it out. The read of the old pointer fails, but the entry now
  // holds another page, so get reads again and finds the relocated fragment.
  log->on_make_stable = [&](Lsn) {
    if (!once) return;
    once = false;
    log->overwrite(ci.pointer.lid(), cancelled);
    Guard inner;
    auto w = pc->cas_page(pid, view(pid, inner), Update(moved), true, inner);
    ASSERT_TRUE(w && w->is_installed());
    ASSERT_TRUE(pc->page_out({pid}, inner).has_value());
  };
  auto again = pc->get(pid, g);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->update()->as_node(), moved);
  EXPECT_NE((*again)->cache_infos().front(), ci);
}

// A reader holds a paged-out page whose fragments are relocated and whose segment is reused
// before it reads them: the bytes it finds belong to another message. It reads the page
// again instead of stopping the program.
TEST_F(PageCacheTest, AStaleViewMeetingAReusedSegmentIsRetried) {
  // Each case writes a foreign message over the page's old place: one naming another page from
  // segment number 0, one naming this page but a later segment number.
  struct Case {
    const char* what;
    PageId other_pid;      // 0: the page itself
    std::uint64_t segment;  // segment number written into the foreign message
  } cases[] = {
      {"another page's message from the same segment number", 900, 0},
      {"a message of a later segment", 0, 5},
  };
  bootstrap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageId pid = allocate(Update(leaf({{"a", c.what}})));
    page_out(pid);
    const CacheInfo ci = raw(pid)->cache_infos.front();
    std::vector<std::uint8_t> foreign = testing::message_bytes(
        message_kind_byte(MessageKind::InlineNode), c.segment, c.other_pid == 0 ? pid : c.other_pid, serialize(leaf({{"x", "y"}})));
    bool once = true;
    // Inside the read, the page is rewritten out of its segment and paged out, then its old place
    // is overwritten, so the read that follows meets another message's bytes.
    log->on_make_stable = [&](Lsn) {
      if (!once) return;
      once = false;
      Guard inner;
      // lid minus lid % kSegment is the start of the segment holding the fragment.
      ASSERT_TRUE(pc->rewrite_page(pid, ci.pointer.lid() - ci.pointer.lid() % kSegment, inner).has_value());
      ASSERT_TRUE(pc->page_out({pid}, inner).has_value());
      log->overwrite(ci.pointer.lid(), foreign);
    };
    Guard g;
    auto r = pc->get(pid, g);
    log->on_make_stable = nullptr;
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((**r).update()->as_node(), leaf({{"a", c.what}}));
  }
}

TEST_F(PageCacheTest, LinksGrowTheChainToTenThenAReplaceResetsIt) {
  bootstrap();
  PageId pid = allocate(Update(Node{}));
  // The replace starts a chain of one fragment; links one to nine grow it to ten, each raising ts
  // by one.
  Node want = chain(pid, leaf({}), 0);
  Guard g;
  for (int i = 1; i <= 9; ++i) {
    std::uint64_t ts = view(pid, g).ts();
    Link l = set("k" + std::to_string(i), "v");
    want.apply(l);
    auto r = pc->link(pid, view(pid, g), l, g);
    ASSERT_TRUE(r && r->is_installed());
    EXPECT_EQ(r->view().ts(), ts + 1);
    EXPECT_EQ(r->view().cache_infos().size(), static_cast<std::size_t>(i + 1));
  }
  Link tenth = set("k10", "v");
  want.apply(tenth);
  const std::size_t links_before = log->links().size();
  // The tenth link would make an eleventh fragment, so the whole merged node is written instead:
  // one fragment, no link record, an InlineNode message.
  auto r = pc->link(pid, view(pid, g), tenth, g);
  ASSERT_TRUE(r && r->is_installed());
  EXPECT_EQ(r->view().cache_infos().size(), 1u);
  EXPECT_EQ(log->links().size(), links_before) << "written as a whole node";
  EXPECT_EQ(log->messages().back().kind, MessageKind::InlineNode);
  EXPECT_EQ(r->view().update()->as_node(), want);
}

TEST_F(PageCacheTest, LinkRetriesAfterAPageOutAndLosesToAnotherLink) {
  bootstrap();
  PageId pid = allocate(Update(leaf({{"a", "1"}})));
  Guard g;
  PageView seen = view(pid, g);
  page_out(pid);
  CacheInfos copied = raw(pid)->cache_infos;
  // The page was paged out after the view was taken: the link retries on the paged-out page,
  // appends to its copied fragments and reads as base and link merged.
  auto r = pc->link(pid, seen, set("b", "2"), g);
  ASSERT_TRUE(r && r->is_installed());
  ASSERT_EQ(r->view().cache_infos().size(), 2u);
  EXPECT_EQ(r->view().cache_infos().front(), copied.front());
  EXPECT_EQ(r->view().update()->as_node(), leaf({{"a", "1"}, {"b", "2"}}));

  // Two links from one view: the first moves the page on, so the second is not installed, is
  // handed back, and comes with the view now in the entry.
  PageView both = r->view();
  ASSERT_TRUE(pc->link(pid, both, set("c", "3"), g)->is_installed());
  auto lost = pc->link(pid, both, set("d", "4"), g);
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(lost->is_installed());
  EXPECT_EQ(lost->given_back(), set("d", "4"));
  EXPECT_EQ(lost->view().read.as_raw(), raw(pid));
}

TEST_F(PageCacheTest, ReplaceCleansOneEntryAndKeepsItsOwnResultWhenCleaningFails) {
  bootstrap();
  PageId a = allocate(Update(leaf({{"a", "1"}})));
  PageId b = allocate(Update(leaf({{"b", "1"}})));
  Guard g;
  const std::size_t before = log->messages().size();
  // With no segment queued for cleaning, a replace writes only its own message.
  ASSERT_TRUE(pc->replace(a, view(a, g), leaf({{"a", "2"}}), g)->is_installed());
  EXPECT_EQ(log->messages().size(), before + 1) << "an empty clean queue: only the node";

  const CacheInfo b_info = raw(b)->cache_infos.front();
  // Queues b's segment for cleaning; the next replace of a also relocates b, which gets a new
  // fragment record with the same ts.
  log->push_clean(b, b_info.pointer.lid() - b_info.pointer.lid() % kSegment);
  ASSERT_TRUE(pc->replace(a, view(a, g), leaf({{"a", "3"}}), g)->is_installed());
  EXPECT_NE(raw(b)->cache_infos.front(), b_info) << "b was relocated";
  EXPECT_EQ(raw(b)->ts(), b_info.ts);

  // The relocation's claim fails: the replace that did its cleaning still reports installed.
  log->push_clean(b, raw(b)->cache_infos.front().pointer.lid() / kSegment * kSegment);
  // The hook arms the claim failure during a's accounting, so b's relocation claim fails after a's
  // replace was installed.
  bool armed = true;
  log->on_mark_replace = [&](PageId p) {
    if (p == a && armed) {
      armed = false;
      log->fail_claims = 1;
    }
  };
  auto r = pc->replace(a, view(a, g), leaf({{"a", "4"}}), g);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->is_installed());
  EXPECT_EQ(r->view().update()->as_node(), leaf({{"a", "4"}}));
}

TEST_F(PageCacheTest, RewritePageRelocatesWhatLiesInTheSegment) {
  bootstrap();
  PageId pid = allocate(Update(leaf({{"a", "1"}})));
  Guard g;
  auto seg = [&](PageId p) { return raw(p)->cache_infos.front().pointer.lid() / kSegment * kSegment; };

  std::size_t before = log->messages().size();
  // A segment seven segments past the page's holds nothing of it, so nothing is written.
  ASSERT_TRUE(pc->rewrite_page(pid, seg(pid) + 7 * kSegment, g).has_value());
  EXPECT_EQ(log->messages().size(), before) << "nothing of the page in that segment";

  struct Case {
    PageId pid;
    MessageKind kind;
  } cases[] = {{META_PID, MessageKind::InlineMeta}, {COUNTER_PID, MessageKind::Counter}, {pid, MessageKind::InlineNode}};
  // META, the counter and a tree page are each rewritten with their own kind, keeping ts and
  // content.
  for (const Case& c : cases) {
    const std::uint64_t ts = raw(c.pid)->ts();
    Update content = *raw(c.pid)->update;
    ASSERT_TRUE(pc->rewrite_page(c.pid, seg(c.pid), g).has_value());
    EXPECT_EQ(log->messages().back().kind, c.kind);
    EXPECT_EQ(raw(c.pid)->ts(), ts);
    EXPECT_EQ(*raw(c.pid)->update, content);
  }

  // A page held in one blob: a new pointer message names the same blob file.
  ASSERT_TRUE(pc->replace(pid, view(pid, g), leaf({{"big", std::string(1500, 'z')}}), g)->is_installed());
  // Paged out, the page's rewrite moves only its pointer message: a new lsn in the log, the same
  // blob file and ts.
  page_out(pid);
  const CacheInfo blob = raw(pid)->cache_infos.front();
  ASSERT_TRUE(blob.pointer.is_blob());
  ASSERT_TRUE(pc->rewrite_page(pid, seg(pid), g).has_value());
  const CacheInfo moved = raw(pid)->cache_infos.front();
  EXPECT_EQ(log->messages().back().kind, MessageKind::BlobNode);
  EXPECT_TRUE(log->messages().back().blob_rewrite);
  EXPECT_EQ(moved.pointer.blob_lsn(), blob.pointer.blob_lsn());
  EXPECT_NE(moved.lsn, blob.lsn);
  EXPECT_EQ(moved.ts, blob.ts);
  EXPECT_FALSE(raw(pid)->update.has_value()) << "a paged-out page stays paged out";
  EXPECT_EQ((*pc->get(pid, g))->update()->as_node(), leaf({{"big", std::string(1500, 'z')}}));

  // A free page is relocated as a free marker.
  ASSERT_TRUE(pc->free(pid, view(pid, g), g)->is_installed());
  // A free page is rewritten as a Free message and stays free.
  ASSERT_TRUE(pc->rewrite_page(pid, seg(pid), g).has_value());
  EXPECT_TRUE(raw(pid)->is_free());
  EXPECT_EQ(log->messages().back().kind, MessageKind::Free);
}

TEST_F(PageCacheTest, SetMetaRootComparesTheOldRoot) {
  bootstrap();
  Guard g;
  const std::size_t before = log->messages().size();
  // set_meta_root(name, old, new) installs only when the tree's current root equals `old`;
  // otherwise it returns Err with the root found, None when there is none.
  auto mismatch = pc->set_meta_root(as_bytes("tree"), 5, 9, g);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->debug(), "Err(None)");
  EXPECT_EQ(log->messages().size(), before) << "a mismatch writes nothing";
  EXPECT_TRUE(pc->set_meta_root(as_bytes("tree"), std::nullopt, 9, g)->done());
  EXPECT_EQ(pc->set_meta_root(as_bytes("tree"), std::nullopt, 4, g)->debug(), "Err(Some(9))");
  EXPECT_TRUE(pc->set_meta_root(as_bytes("tree"), 9, 4, g)->done());
  EXPECT_EQ(pc->get_meta(g)->update()->as_meta().get_root(IVec("tree")), 4u);

  // Root changes of different trees all succeed however they race.
  std::vector<std::thread> threads;
  // Each thread moves its own tree's root from none through 100 to 119. All threads write the META
  // page, yet none may fail, since each compares only its own tree's root.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::optional<PageId> root;
      for (PageId r = 100; r < 120; ++r) {
        Guard tg;
        auto res = pc->set_meta_root(as_bytes("t" + std::to_string(t)), root, r, tg);
        ASSERT_TRUE(res && res->done());
        root = r;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(pc->get_meta(g)->update()->as_meta().get_root(IVec("t" + std::to_string(t))), 119u);
  }
}

// Many threads link, replace, relocate, page out and read a handful of pages that share two
// LRU shards of a cache that holds one page per shard. Every read is checked against the
// model built from the installs: each install of a page raises its ts by exactly one, and
// any view of a ts holds the content installed with that ts, however it was read back.
void stress(PageCacheTest& test, std::unique_ptr<PageCache>& pc, std::uint64_t segment_size) {
  // VOSK_PAGECACHE_STRESS_ROUNDS overrides the 400 rounds per thread.
  const char* env = std::getenv("VOSK_PAGECACHE_STRESS_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 400;
  constexpr int kThreads = 6;
  const std::uint64_t kSegment = segment_size;
  auto allocate = [&](Update u) {
    Guard g;
    auto r = pc->allocate(std::move(u), g);
    EXPECT_TRUE(r.has_value());
    return r ? r->first : 0;
  };
  // Bootstraps by hand, as this free function has no fixture helper to call.
  allocate(Update(Meta{}));
  allocate(Update::counter(0));
  // Pages 2, 3, 258, 259, 514 and 515: shards 2 and 3, so the LRU evicts among them.
  while (allocate(Update(leaf({}))) < 515) {
  }
  // 2, 258 and 514 fall in shard 2, the others in shard 3; with a cache capacity of 256 each shard
  // holds one byte, so accesses keep evicting among these pages.
  const std::vector<PageId> pids = {2, 3, 258, 259, 514, 515};
  // Reads and installs are compared by a crc32 of the serialized node.
  auto hash = [](const Node& n) { return crc32(serialize(n)); };
  const std::uint32_t empty_hash = hash(leaf({}));

  // One observation: the ts a page was read or installed at, and the hash of its content then.
  struct Seen {
    PageId pid;
    std::uint64_t ts;
    std::uint32_t hash;
  };
  std::vector<std::vector<Seen>> installs(kThreads), reads(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t) * 7919 + 1);
      for (int i = 0; i < rounds; ++i) {
        Guard g;
        const PageId pid = pids[rng() % pids.size()];
        auto got = pc->get(pid, g);
        if (!got || !*got) {
          failures.fetch_add(1);
          continue;
        }
        const PageView v = **got;
        const Node& node = v.update()->as_node();
        reads[static_cast<std::size_t>(t)].push_back({pid, v.ts(), hash(node)});
        // op 0 to 7 links, 8 to 10 replaces, 11 and 12 relocate one fragment's segment, 13 to 15
        // page out, 16 to 19 only read.
        const unsigned op = rng() % 20;
        if (op < 8) {
          const std::string key = "k" + std::to_string(rng() % 12);
          // A quarter of the links delete; one Set in 40 carries 1100 bytes, enough to go to a
          // blob.
          Link l = rng() % 4 == 0 ? Link(Link::Del{IVec(key)})
                                  : set(key, rng() % 40 == 0 ? std::string(1100, 'b')
                                                             : fmt::format("t{}-{}", t, i));
          Node want = node;
          want.apply(l);
          auto r = pc->link(pid, v, l, g);
          if (!r) {
            failures.fetch_add(1);
          } else if (r->is_installed()) {
            // An installed link must be exactly one ts past the read, holding the read content
            // with the link applied.
            if (r->view().ts() != v.ts() + 1 || r->view().update()->as_node() != want) failures.fetch_add(1);
            installs[static_cast<std::size_t>(t)].push_back({pid, r->view().ts(), hash(want)});
          } else if (!(r->given_back() == l) || r->view().ts() == v.ts()) {
            failures.fetch_add(1);
          }
        } else if (op < 11) {
          Node want = leaf({{"r" + std::to_string(rng() % 5), fmt::format("t{}-{}", t, i)}});
          auto r = pc->replace(pid, v, want, g);
          if (!r) {
            failures.fetch_add(1);
          } else if (r->is_installed()) {
            // An installed replace is one ts past the read and leaves a chain of one fragment.
            if (r->view().ts() != v.ts() + 1 || r->view().cache_infos().size() != 1) failures.fetch_add(1);
            installs[static_cast<std::size_t>(t)].push_back({pid, r->view().ts(), hash(want)});
          } else if (!(r->given_back() == want)) {
            failures.fetch_add(1);
          }
        } else if (op < 13) {
          const CacheInfo& ci = v.cache_infos()[rng() % v.cache_infos().size()];
          // Relocates whatever of the page lies in the segment of a randomly chosen fragment.
          if (!pc->rewrite_page(pid, ci.pointer.lid() / kSegment * kSegment, g)) failures.fetch_add(1);
        } else if (op < 16) {
          if (!pc->page_out({pid}, g)) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::map<std::pair<PageId, std::uint64_t>, std::uint32_t> model;
  std::map<PageId, std::uint64_t> last;
  for (PageId pid : pids) {
    // Each page starts at ts 1 as the empty leaf it was allocated with.
    model[{pid, 1}] = empty_hash;
    last[pid] = 1;
  }
  for (const auto& per_thread : installs) {
    for (const Seen& s : per_thread) {
      // Two installs of one (pid, ts) would mean two writers won the same swap.
      EXPECT_TRUE(model.emplace(std::pair{s.pid, s.ts}, s.hash).second)
          << "ts " << s.ts << " of pid " << s.pid << " installed twice";
      last[s.pid] = std::max(last[s.pid], s.ts);
    }
  }
  for (PageId pid : pids) {
    // Every ts from 1 to the last must have been installed, since each install raises ts by
    // exactly one.
    for (std::uint64_t ts = 1; ts <= last[pid]; ++ts) {
      EXPECT_TRUE(model.count({pid, ts})) << "pid " << pid << " skipped ts " << ts;
    }
  }
  std::size_t checked = 0;
  for (const auto& per_thread : reads) {
    for (const Seen& s : per_thread) {
      auto it = model.find({s.pid, s.ts});
      ASSERT_NE(it, model.end()) << "pid " << s.pid << " read at ts " << s.ts << " never installed";
      EXPECT_EQ(it->second, s.hash) << "pid " << s.pid << " at ts " << s.ts;
      ++checked;
    }
  }
  // The count equals threads times rounds only when no round ended on a failed get.
  EXPECT_EQ(checked, static_cast<std::size_t>(kThreads) * static_cast<std::size_t>(rounds));

  // Everything read back from the log equals the last installed version.
  Guard g;
  // All pages go out at once, so each read below comes from the log's fragments.
  ASSERT_TRUE(pc->page_out(pids, g).has_value());
  for (PageId pid : pids) {
    auto r = pc->get(pid, g);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->ts(), last[pid]);
    EXPECT_EQ(hash((*r)->update()->as_node()), (model[{pid, last[pid]}]));
  }
  (void)test;
}

TEST_F(PageCacheTest, StressEveryReadEqualsTheModel) {
  // The smallest capacity the LRU accepts.
  make(256);
  stress(*this, pc, kSegment);
}

TEST_F(PageCacheTest, StressOverTheEngineLogEveryReadEqualsTheModel) {
  // The same run over the engine's log; afterwards it must flush without raising a global error.
  make_over_engine_log(256);
  stress(*this, pc, kSegment);
  ASSERT_TRUE(engine_log->flush().has_value());
  EXPECT_FALSE(dir.config().global_error().has_value());
}

// Pages written through the engine's log, made durable and paged out, read back equal after
// the log is dropped and started again on the same file.
TEST_F(PageCacheTest, PagesReadBackAfterTheLogIsReopened) {
  // Twelve pages with p % 5 links each; every page with p % 4 == 3 is then replaced by a blob node
  // and linked once more, so the log holds inline, link and blob fragments.
  make_over_engine_log(1 << 20);
  bootstrap();
  std::map<PageId, std::pair<Node, CacheInfos>> want;
  for (int p = 0; p < 12; ++p) {
    PageId pid = allocate(Update(leaf({})));
    Node content = chain(pid, leaf({{"p", std::to_string(p)}}), p % 5);
    if (p % 4 == 3) {
      Guard g;
      Node big = leaf({{"big", std::string(1200 + p, 'b')}});
      ASSERT_TRUE(pc->replace(pid, view(pid, g), big, g)->is_installed());
      content = big;
      Link l = set("after", "blob");
      content.apply(l);
      ASSERT_TRUE(pc->link(pid, view(pid, g), l, g)->is_installed());
    }
    // Keeps each page's expected content and fragment records, which the restarted cache is given
    // below.
    want[pid] = {content, raw(pid)->cache_infos};
  }
  auto flushed = engine_log->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().debug();
  // The flush made every message durable up to this lsn.
  const Lsn stable = engine_log->iobufs->stable_lsn();
  ASSERT_GT(stable, 0);

  // Started again after the last stable byte, in the segment that holds it (this log never
  // reused a segment, so offsets and lsns agree).
  const Lsn next = stable + 1;
  make_over_engine_log(1 << 20, RecoveredLogPosition{next, static_cast<LogOffset>(next) / kSegment * kSegment});
  for (const auto& [pid, page] : want) {
    Guard g;
    // The new cache starts with empty entries; each page is put in paged out with its recorded
    // fragments, so get must read everything from the reopened file.
    pc->table.fill(pc->table.entry(pid), new Page{std::nullopt, page.second}, g);
  }
  for (const auto& [pid, page] : want) {
    Guard g;
    auto r = pc->get(pid, g);
    ASSERT_TRUE(r.has_value()) << pid << ": " << r.error().debug();
    ASSERT_TRUE(r->has_value()) << pid;
    EXPECT_EQ((**r).update()->as_node(), page.first) << pid;
    EXPECT_EQ((**r).cache_infos(), page.second) << pid;
  }
}

}  // namespace
}  // namespace vosk
