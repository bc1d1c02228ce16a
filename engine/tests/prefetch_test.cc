// The read-ahead of range scans over paged-out leaves: which leaves its jobs read back, where
// they stop, and that nothing of it outlives its owner.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/db.h"
#include "engine/src/iter.h"
#include "engine/src/prefetch.h"
#include "engine/tests/support/tree_writer.h"
#include "tests/support/eventually.h"

namespace vosk {
namespace {

using testing::close_db;
using testing::DbDir;
using testing::ivec;
using testing::tree_list;
using testing::tree_set;

std::string key_of(int i) {
  char k[32];
  std::snprintf(k, sizeof k, "file:%06d", i);
  return k;
}

// A database of `n` entries, written in key order (so the level above the leaves has
// several index nodes), reopened: every page paged out.
class PrefetchTest : public ::testing::Test {
 protected:
  static constexpr int kEntries = 12000;
  static constexpr std::uint64_t kNoWindow = ~std::uint64_t{0};

  void SetUp() override {
    db_ = open_ok();
    ASSERT_TRUE(db_);
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(tree_set(db_->default_tree, key_of(i), std::string(100, 'v')));
    close_db(db_);
    db_ = open_ok();
    ASSERT_TRUE(db_);
    PageCache& pc = cache();
    // The index nodes of the level above the leaves, left to right, and their leaves.
    epoch::Guard g;
    PageId right = 0;
    auto first = db_->default_tree.view_for_key(Bytes(), g, &right);
    ASSERT_TRUE(first);
    first_leaf_ = first->pid;
    ASSERT_NE(right, 0u);
    for (PageId at = index_left_of(right); at != 0;) {
      auto got = pc.get(at, g);
      ASSERT_TRUE(got && got->has_value());
      const Node& n = (**got).update()->as_node();
      ASSERT_TRUE(n.data.is_index());
      index_.push_back({at, n.lo, n.data.index().pointers});
      at = n.next;
    }
    ASSERT_GE(index_.size(), 6u) << "too few index nodes for these tests";
    ASSERT_EQ(index_[1].pid, right);
  }
  void TearDown() override {
    if (db_) close_db(db_);
  }

  std::optional<Db> open_ok() {
    auto db = dir_.config().flush_every_ms(std::nullopt).open();
    if (!db) ADD_FAILURE() << db.error().debug();
    return db ? std::optional<Db>(std::move(*db)) : std::nullopt;
  }
  PageCache& cache() { return *db_->context.pagecache; }
  // The index node whose right sibling is `right`: the one naming the first leaf.
  PageId index_left_of(PageId right) {
    epoch::Guard g;
    auto root = cache().get(db_->default_tree.root_id(), g);
    const Node* n = &(**root).update()->as_node();
    PageId at = db_->default_tree.root_id();
    // Down the leftmost edge to the level above the leaves.
    while (true) {
      const PageId child = n->data.index().pointers.front();
      auto got = cache().get(child, g);
      const Node& c = (**got).update()->as_node();
      if (c.data.is_leaf()) break;
      at = child;
      n = &c;
    }
    EXPECT_EQ(n->next, right);
    return at;
  }
  bool in_memory(PageId pid) {
    epoch::Guard g;
    const epoch::Shared<Page> p = cache().table.load(pid, g);
    return !p.is_null() && p->update.has_value();
  }
  // Leaves of index node `i` held in memory.
  std::size_t cached_leaves(std::size_t i) {
    std::size_t n = 0;
    for (PageId pid : index_[i].leaves) n += in_memory(pid) ? 1 : 0;
    return n;
  }
  void page_out_everything() { ASSERT_TRUE(db_->release_cache()); }

  struct IndexNode {
    PageId pid;
    IVec lo;
    std::vector<PageId> leaves;
  };
  DbDir dir_;
  std::optional<Db> db_;
  PageId first_leaf_ = 0;
  std::vector<IndexNode> index_;
};

// Every leaf that the index nodes right of the scan's parent name is read back; the
// parent's own leaves are the scan's to read.
TEST_F(PrefetchTest, ReadsTheLeavesOfTheIndexNodesRightOfTheScansParent) {
  page_out_everything();
  {
    LeafPrefetch prefetch(cache(), index_[1].pid, std::nullopt, kNoWindow);
    ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.resting(); }));
    EXPECT_TRUE(prefetch.walked_all());
    std::size_t leaves = 0;
    for (std::size_t i = 1; i < index_.size(); ++i) {
      EXPECT_EQ(cached_leaves(i), index_[i].leaves.size()) << "index node " << i;
      leaves += index_[i].leaves.size();
    }
    EXPECT_EQ(prefetch.pages_read(), leaves);
    EXPECT_EQ(cached_leaves(0), 0u);
  }
  // What the scan reads is what was written.
  std::map<std::string, std::string> want;
  for (int i = 0; i < kEntries; ++i) want[key_of(i)] = std::string(100, 'v');
  EXPECT_EQ(tree_list(db_->default_tree), want);
}

// The walk ends with the index nodes that start beyond the scan's upper bound.
TEST_F(PrefetchTest, StopsAtTheUpperBound) {
  page_out_everything();
  LeafPrefetch prefetch(cache(), index_[1].pid, index_[3].lo, kNoWindow);
  ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.resting(); }));
  EXPECT_TRUE(prefetch.walked_all());
  EXPECT_EQ(cached_leaves(2), index_[2].leaves.size());
  EXPECT_EQ(cached_leaves(3), index_[3].leaves.size()) << "the node that starts at the bound names keys within it";
  for (std::size_t i = 4; i < index_.size(); ++i) EXPECT_EQ(cached_leaves(i), 0u) << "index node " << i;
}

// The read-ahead holds at most its window (plus one leaf) of leaves ahead of the leaf the
// scan reported last, fills it while the scan stands still, and follows the scan as it
// moves right, also across index nodes and when the scan runs ahead of it.
TEST_F(PrefetchTest, StaysWithinItsWindowAheadOfTheScan) {
  // The leaves the walk names, in order, and their log sizes.
  std::vector<PageId> order;
  for (std::size_t i = 1; i < index_.size(); ++i) order.insert(order.end(), index_[i].leaves.begin(), index_[i].leaves.end());
  page_out_everything();
  std::map<PageId, std::uint64_t> size;
  std::uint64_t largest = 0, all = 0;
  {
    epoch::Guard g;
    for (PageId pid : order) {
      size[pid] = cache().table.load(pid, g)->size();
      largest = std::max(largest, size[pid]);
      all += size[pid];
    }
  }
  const std::uint64_t window = 6 * largest;
  ASSERT_GT(all, 4 * window) << "too few leaves for this window";
  // Log bytes of the leaves in memory right of position `at` of `order` (-1: before all),
  // and whether the leaves right after it are in memory up to `window` bytes.
  auto held_after = [&](long at) {
    std::uint64_t held = 0;
    for (std::size_t j = static_cast<std::size_t>(at + 1); j < order.size(); ++j) held += in_memory(order[j]) ? size[order[j]] : 0;
    return held;
  };
  auto filled_after = [&](long at, std::uint64_t bytes) {
    std::uint64_t sum = 0;
    for (std::size_t j = static_cast<std::size_t>(at + 1); j < order.size() && sum < bytes; ++j) {
      if (!in_memory(order[j])) return false;
      sum += size[order[j]];
    }
    return true;
  };
  // The position `bytes` of leaves on from position `from`.
  auto on = [&](long from, std::uint64_t bytes) {
    std::uint64_t sum = 0;
    long j = from;
    while (sum < bytes && j + 1 < static_cast<long>(order.size())) sum += size[order[static_cast<std::size_t>(++j)]];
    return j;
  };

  struct Step {
    const char* what;
    long at;  // the scan's leaf, a position in `order`; -1: still in its parent's leaves
  };
  const long second_node = static_cast<long>(index_[1].leaves.size());
  const Step steps[] = {
      {"scan still in its parent's leaves", -1},
      {"first leaf of the read-ahead", 0},
      {"less than half a window on", on(0, window / 4)},
      {"most of a window on", on(0, window - window / 8)},
      {"the first leaf of the next index node", second_node},
      {"the scan ran ahead of the read-ahead", second_node + static_cast<long>(index_[2].leaves.size()) / 2},
  };
  std::uint64_t first_fill = 0;
  {
    LeafPrefetch prefetch(cache(), index_[1].pid, std::nullopt, window);
    long scan = -1;
    for (const Step& step : steps) {
      ASSERT_LT(step.at, static_cast<long>(order.size())) << step.what;
      ASSERT_GE(step.at, scan) << step.what;
      // The scan moves leaf by leaf, as an iterator does: it reads each leaf (it is in
      // memory from then on, read by a job or by the scan itself), then reports it.
      for (; scan < step.at; ++scan) {
        epoch::Guard g;
        const PageId leaf = order[static_cast<std::size_t>(scan + 1)];
        ASSERT_TRUE(cache().get(leaf, g));
        prefetch.reached(leaf);
      }
      ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.resting(); })) << step.what;
      EXPECT_LE(prefetch.ahead(), window + largest) << step.what;
      EXPECT_LE(held_after(step.at), window + largest) << step.what;
      // Refilled once the scan took it below half.
      EXPECT_TRUE(filled_after(step.at, window / 2)) << step.what << ": the window ahead of the scan is not read";
      if (step.at < 0) {
        EXPECT_TRUE(filled_after(step.at, window)) << "the first fill";
        first_fill = prefetch.bytes_read();
      }
    }
    EXPECT_GT(prefetch.bytes_read(), first_fill) << "the read-ahead never followed the scan";
    EXPECT_LT(prefetch.bytes_read(), all * 3 / 4) << "the read-ahead ran ahead of the scan";
  }
}

// A scan that reaches a paged-out right sibling starts it: the leaves of the index nodes
// right of its parent come into memory while the scan is still in its first leaves.
TEST_F(PrefetchTest, AScanOverPagedOutLeavesStartsIt) {
  page_out_everything();
  Iter it = db_->range(Bound::unbounded(), Bound::unbounded());
  for (int i = 0; i < 40; ++i) {
    auto step = it.next();
    ASSERT_TRUE(step && *step);
  }
  EXPECT_TRUE(narvo::test::eventually([&] {
    for (std::size_t i = 1; i < index_.size(); ++i) {
      if (cached_leaves(i) != index_[i].leaves.size()) return false;
    }
    return true;
  }));
}

// A prefetch destroyed at once, or halfway, leaves no job touching the cache: the database
// is closed right after and opened again (a job that touched the cache after the close
// would be a use after free, which the sanitizer builds report).
TEST_F(PrefetchTest, NothingOfItOutlivesItsOwner) {
  for (int round = 0; round < 20; ++round) {
    page_out_everything();
    {
      LeafPrefetch prefetch(cache(), index_[1].pid, std::nullopt, kNoWindow);
      if (round % 2 == 1) {
        ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.pages_read() > 0; }));
      }
    }
  }
  // A scan that stops early, through the iterator, then the database closed and opened
  // again at once.
  for (int round = 0; round < 10; ++round) {
    {
      Iter it = db_->range(Bound::unbounded(), Bound::unbounded());
      for (int i = 0; i < 40; ++i) {
        auto step = it.next();
        ASSERT_TRUE(step && *step);
        EXPECT_EQ(testing::str((*step)->first), key_of(i));
      }
    }
    close_db(db_);
    db_ = open_ok();
    ASSERT_TRUE(db_);
  }
}

// A scan that stops early, as a listing cut at its answer's limit does, leaves at most a
// window of leaves read ahead of where it stopped, however far the tree goes on.
TEST(PrefetchWindow, AScanStoppedEarlyLeavesItsReadAheadWithinTheWindow) {
  DbDir dir;
  std::optional<Db> db;
  auto reopen = [&] {
    if (db) close_db(db);
    auto opened = dir.config().flush_every_ms(std::nullopt).open();
    ASSERT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
  };
  reopen();
  // About four windows of leaves.
  const std::string value(1000, 'v');
  const int entries = static_cast<int>(4 * LeafPrefetch::kWindow / value.size());
  for (int i = 0; i < entries; ++i) ASSERT_TRUE(tree_set(db->default_tree, key_of(i), value));
  reopen();  // every page paged out

  // Log bytes of the leaves in memory whose keys all lie after `key`, and the largest leaf.
  auto held_after = [&](const std::string& key) {
    PageCache& pc = *db->context.pagecache;
    PageId end;
    {
      std::lock_guard lock(pc.max.mu);
      end = pc.max.next;
    }
    std::uint64_t held = 0, largest = 0;
    epoch::Guard g;
    for (PageId pid = COUNTER_PID + 1; pid < end; ++pid) {
      const epoch::Shared<Page> page = pc.table.load(pid, g);
      if (page.is_null() || page->is_free() || page->cache_infos.empty()) continue;
      largest = std::max(largest, page->size());
      if (!page->update || page->update->kind() != Update::Kind::Node) continue;
      const Node& node = page->update->as_node();
      if (node.data.is_leaf() && compare_bytes(node.lo.bytes(), ivec(key).bytes()) > 0) held += page->size();
    }
    return std::pair(held, largest);
  };

  const int stop_at = entries / 8;
  std::string last;
  std::uint64_t held_at_rest = 0;
  {
    Iter it = db->range(Bound::included(ivec("file:")), Bound::excluded(ivec("file;")));
    for (int i = 0; i < stop_at; ++i) {
      auto step = it.next();
      ASSERT_TRUE(step && *step);
      last = testing::str((*step)->first);
    }
    const LeafPrefetch* prefetch = it.prefetch_for_test();
    ASSERT_NE(prefetch, nullptr) << "a scan over paged-out leaves starts a read-ahead";
    // The scan stands still: the read-ahead fills its window and rests.
    ASSERT_TRUE(narvo::test::eventually([&] { return prefetch->resting(); }));
    const auto [held, largest] = held_after(last);
    EXPECT_GE(held, LeafPrefetch::kWindow / 2) << "no read-ahead";
    EXPECT_LE(held, LeafPrefetch::kWindow + largest) << "read ahead beyond the window";
    held_at_rest = held;
  }
  // Gone with its iterator: nothing more is read.
  EXPECT_EQ(held_after(last).first, held_at_rest);
  close_db(db);
}

}  // namespace
}  // namespace vosk
