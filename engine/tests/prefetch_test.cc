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
    auto db = dir_.config().open();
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
    LeafPrefetch prefetch(cache(), index_[1].pid, std::nullopt, ~std::uint64_t{0});
    ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.finished(); }));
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

// The walk ends with the index nodes that start beyond the scan's upper bound, and soon
// after the budget of bytes read is spent (each job finishes the node it claimed).
TEST_F(PrefetchTest, StopsAtTheUpperBoundAndWithinTheBudget) {
  page_out_everything();
  {
    LeafPrefetch prefetch(cache(), index_[1].pid, index_[3].lo, ~std::uint64_t{0});
    ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.finished(); }));
    EXPECT_EQ(cached_leaves(2), index_[2].leaves.size());
    EXPECT_EQ(cached_leaves(3), index_[3].leaves.size()) << "the node that starts at the bound names keys within it";
    for (std::size_t i = 4; i < index_.size(); ++i) EXPECT_EQ(cached_leaves(i), 0u) << "index node " << i;
  }
  page_out_everything();
  {
    LeafPrefetch prefetch(cache(), index_[1].pid, std::nullopt, 1);
    ASSERT_TRUE(narvo::test::eventually([&] { return prefetch.finished(); }));
    std::size_t nodes_read = 0;
    for (std::size_t i = 1; i < index_.size(); ++i) nodes_read += cached_leaves(i) != 0 ? 1 : 0;
    EXPECT_GE(nodes_read, 1u);
    EXPECT_LE(nodes_read, LeafPrefetch::jobs());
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
      LeafPrefetch prefetch(cache(), index_[1].pid, std::nullopt, ~std::uint64_t{0});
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

}  // namespace
}  // namespace vosk
