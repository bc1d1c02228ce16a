// The tree of an open database: opening and its lock, descent with splits, root growth and
// merges under a std::map model, range iteration, reopening, concurrent writers and
// readers, and merges that must not lose keys or keep readers busy for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/db.h"
#include "engine/src/prefix.h"
#include "engine/tests/support/log_capture.h"
#include "engine/tests/support/tree_writer.h"
#include "tests/support/eventually.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using testing::check_tree;
using testing::close_db;
using testing::DbDir;
using testing::ivec;
using testing::str;
using testing::tree_del;
using testing::tree_list;
using testing::tree_set;
using Model = std::map<std::string, std::string>;

#define EXPECT_SOUND(tree)                           \
  do {                                               \
    auto bad_ = check_tree(tree);                    \
    ASSERT_TRUE(bad_.empty()) << bad_.front();       \
  } while (0)

std::optional<Db> open_ok(const Config& c) {
  auto db = c.open();
  if (!db) {
    ADD_FAILURE() << db.error().debug();
    return std::nullopt;
  }
  return std::move(*db);
}

// Keys over the byte values and lengths that matter: the empty key, 0x00 and 0xff bytes,
// keys sharing prefixes longer than 255 bytes, and "file", "file:", "file;" neighbours.
std::string random_key(std::mt19937_64& rng) {
  static const std::string long_prefix(300, 'p');
  switch (rng() % 8) {
    case 0: {
      static const char* fixed[] = {"", "file", "file:", "file;", "file:\xff", "\x00", "\xff", "\xff\xff"};
      std::size_t i = rng() % 8;
      return i == 5 ? std::string(1, '\0') : std::string(fixed[i]);
    }
    case 1: return long_prefix + std::to_string(rng() % 200);
    case 2: return long_prefix + std::string(1, static_cast<char>(rng() % 3 == 0 ? 0 : 0xff)) + std::to_string(rng() % 50);
    case 3: return "file:" + std::to_string(rng() % 400);
    default: {
      std::string k(rng() % 6, '\0');
      for (char& c : k) {
        unsigned r = rng() % 6;
        c = static_cast<char>(r == 0 ? 0 : r == 1 ? 0xff : 'a' + rng() % 4);
      }
      return k;
    }
  }
}

Bound random_bound(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0: return Bound::included(ivec(random_key(rng)));
    case 1: return Bound::excluded(ivec(random_key(rng)));
    default: return Bound::unbounded();
  }
}

Model model_range(const Model& m, const Bound& lo, const Bound& hi) {
  Model out;
  for (const auto& [k, v] : m) {
    IVec key = ivec(k);
    if (lo.kind == Bound::Kind::Included && key < lo.key) continue;
    if (lo.kind == Bound::Kind::Excluded && !(lo.key < key)) continue;
    if (hi.kind == Bound::Kind::Included && hi.key < key) continue;
    if (hi.kind == Bound::Kind::Excluded && !(key < hi.key)) continue;
    out.emplace(k, v);
  }
  // A range whose lo is above its hi is empty.
  if (lo.bounded() && hi.bounded() && hi.key < lo.key) out.clear();
  return out;
}

TEST(DbOpen, EmptyDirectoryGetsTheDefaultTreeAndReopenAllocatesNothing) {
  DbDir d;
  testing::LogCapture logs;
  PageId root = 0;
  {
    auto db = open_ok(d.config().flush_every_ms(std::nullopt));
    ASSERT_TRUE(db);
    for (const char* f : {"blobs", "conf", "db"}) EXPECT_TRUE(fs::exists(d.dir / f)) << f;
    EXPECT_EQ(logs.count_prefix(log::Level::Trace, "allocated pid "), 1u);
    EXPECT_EQ(logs.count_prefix(log::Level::Debug, "allocated pid "), 1u);
    EXPECT_EQ(db->tenants->trees.size(), 1u);
    ASSERT_TRUE(db->tenant(as_bytes(kDefaultTreeName)));
    EXPECT_FALSE(db->context.flusher->flusher);
    root = db->default_tree.root_id();
    EXPECT_EQ(db->tenant(as_bytes(kDefaultTreeName))->root_id(), root);
    EXPECT_SOUND(db->default_tree);
    {
      auto it = db->range(Bound::unbounded(), Bound::unbounded());
      EXPECT_FALSE(it.next());
    }
    close_db(db);
  }
  testing::LogCapture fresh_logs;
  auto db = open_ok(d.config());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->default_tree.root_id(), root);
  EXPECT_EQ(fresh_logs.count_prefix(log::Level::Trace, "allocated pid "), 0u);
  EXPECT_TRUE(db->context.flusher->flusher);
}

TEST(DbOpen, SecondOpenOfALockedDatabaseFailsWithTheLockMessage) {
  DbDir d;
  auto db = open_ok(d.config());
  ASSERT_TRUE(db);
  ASSERT_TRUE(tree_set(db->default_tree, "k", "v"));
  auto second = d.config().open();
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is_io());
  EXPECT_EQ(second.error().io_error().kind(), IoErrorKind::Other);
  std::string want = "could not acquire lock on \"" + (d.dir / "db").string() +
                     "\": Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(second.error().io_error().display(), want);
  EXPECT_EQ(tree_list(db->default_tree), (Model{{"k", "v"}}));

  // Released handles unlock at once.
  close_db(db);
  auto again = open_ok(d.config());
  ASSERT_TRUE(again);
  EXPECT_EQ(tree_list(again->default_tree), (Model{{"k", "v"}}));
  close_db(again);

  auto fresh = d.config().create_new(true).open();
  ASSERT_FALSE(fresh);
  ASSERT_TRUE(fresh.error().is_io());
  EXPECT_EQ(fresh.error().io_error().kind(), IoErrorKind::AlreadyExists);
}

std::optional<std::string> low_cgroup() { return std::string("33554432\n"); }
std::optional<std::uint64_t> none_u64() { return std::nullopt; }

TEST(DbOpen, TemporaryDatabaseWithALoweredCacheCapKeepsItsDirectoryWhileOpen) {
  SysLimitSources limits{&low_cgroup, &none_u64, &none_u64, &none_u64};
  std::optional<Config> config(Config().temporary(true).flush_every_ms(std::nullopt));
  const fs::path dir = config->get_path();
  auto opened = config->open(limits);
  ASSERT_TRUE(opened) << opened.error().debug();
  std::optional<Db> db(std::move(*opened));
  EXPECT_EQ((*config)->cache_capacity, 1024ull * 1024 * 1024) << "the caller's Config changed";
  EXPECT_EQ(db->context.config->cache_capacity, 33554432u);
  config.reset();  // the caller lets its configuration go while the database is open
  EXPECT_TRUE(fs::exists(dir / "db"));
  ASSERT_TRUE(tree_set(db->default_tree, "a", "1"));
  EXPECT_EQ(tree_list(db->default_tree), (Model{{"a", "1"}}));
  close_db(db);
  EXPECT_FALSE(fs::exists(dir));
}

// Random sets and deletes against a model, the invariants checked after every one, random
// ranges compared, then everything again after a reopen.
TEST(Tree, RandomWritesAgainstAModelSplitGrowAndMerge) {
  DbDir d;
  std::mt19937_64 rng(7);
  Model model;
  auto db = open_ok(d.config(64 * 1024).flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  const Tree& tree = db->default_tree;
  std::size_t max_size = 0;
  for (int op = 0; op < 3000; ++op) {
    // Mostly inserts first, then mostly deletes, so that the tree grows and shrinks.
    bool insert = (op < 1800) ? rng() % 10 < 8 : rng() % 10 < 2;
    std::string k = insert ? random_key(rng) : (model.empty() ? random_key(rng) : std::next(model.begin(), static_cast<long>(rng() % model.size()))->first);
    if (insert) {
      std::string v = "v" + std::to_string(op);
      ASSERT_TRUE(tree_set(tree, k, v));
      model[k] = v;
    } else {
      ASSERT_TRUE(tree_del(tree, k));
      model.erase(k);
    }
    // A descent after the write makes the upkeep it triggers happen.
    epoch::Guard g;
    ASSERT_TRUE(tree.view_for_key(ivec(k).bytes(), g));
    EXPECT_SOUND(tree);
    max_size = std::max(max_size, model.size());
    if (op % 100 == 0) {
      ASSERT_EQ(tree_list(tree), model) << "after op " << op;
    }
  }
  EXPECT_GT(max_size, 300u);
  ASSERT_EQ(tree_list(tree), model);
  for (int i = 0; i < 300; ++i) {
    Bound lo = random_bound(rng), hi = random_bound(rng);
    ASSERT_EQ(tree_list(tree, lo, hi), model_range(model, lo, hi)) << lo.debug() << " " << hi.debug();
  }
  close_db(db);
  auto again = open_ok(d.config(64 * 1024));
  ASSERT_TRUE(again);
  EXPECT_SOUND(again->default_tree);
  EXPECT_EQ(tree_list(again->default_tree), model);
}

TEST(Tree, RangeBoundsAndThePrefixRange) {
  DbDir d;
  auto db = open_ok(d.config().flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  const Tree& tree = db->default_tree;
  Model model;
  for (std::string k : {"file", "file:", "file:a", "file:\xff", "file;", "filf", ""}) {
    ASSERT_TRUE(tree_set(tree, k, "x" + k));
    model[k] = "x" + k;
  }
  for (int i = 0; i < 100; ++i) {
    std::string k = "file:" + std::to_string(i);
    ASSERT_TRUE(tree_set(tree, k, "n"));
    model[k] = "n";
  }
  EXPECT_SOUND(tree);
  struct Case {
    Bound lo, hi;
  };
  const IVec file = ivec("file:");
  std::vector<Case> cases = {
      {Bound::included(file), Bound::excluded(prefix_upper_bound(file.bytes()))},
      {Bound::excluded(file), Bound::excluded(ivec("file;"))},
      {Bound::included(ivec("file:5")), Bound::included(ivec("file:5"))},
      {Bound::included(ivec("file;")), Bound::included(ivec("file:"))},
      {Bound::unbounded(), Bound::included(ivec("file"))},
      {Bound::excluded(ivec("")), Bound::unbounded()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_list(tree, c.lo, c.hi), model_range(model, c.lo, c.hi)) << c.lo.debug() << " " << c.hi.debug();
  }
  EXPECT_EQ(str(prefix_upper_bound(file.bytes())), "file;");
  // Past the end stays past the end.
  Iter it(tree, Bound::included(ivec("file;")), Bound::unbounded());
  int n = 0;
  while (it.next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());
}

// Keys and values handed out keep their bytes after the iterator, the leaf copy they were
// cut from and the pages they were read from are gone: every entry is rewritten or deleted
// (so every page is replaced or freed), and then the database is closed. Once over values
// written in this session (each its own buffer), once over values read back from the log
// (cut from their node's buffer).
TEST(Tree, ReturnedEntriesOutliveTheIteratorAndTheirPages) {
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "read back from the log" : "written in this session");
    DbDir d;
    auto db = open_ok(d.config().flush_every_ms(std::nullopt));
    ASSERT_TRUE(db);
    Model model;
    for (int i = 0; i < 300; ++i) {
      // Whole keys on both sides of the inline limit; values too.
      std::string k = i % 3 == 0 ? "file:" + std::to_string(i) : "file:/home/user/documents/" + std::to_string(i * 7);
      std::string v = i % 2 == 0 ? "v" + std::to_string(i) : std::string(200, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(tree_set(db->default_tree, k, v));
      model[k] = v;
    }
    {
      epoch::Guard g;
      for (const auto& [k, v] : model) ASSERT_TRUE(db->default_tree.view_for_key(ivec(k).bytes(), g));
    }
    if (reopened) {
      close_db(db);
      db = open_ok(d.config().flush_every_ms(std::nullopt));
      ASSERT_TRUE(db);
    }
    const Tree& tree = db->default_tree;
    std::vector<std::pair<IVec, IVec>> held;
    {
      Iter it(tree, Bound::included(ivec("file:")), Bound::excluded(ivec("file;")));
      while (auto next = it.next()) {
        ASSERT_TRUE(*next) << next->error().debug();
        held.push_back(std::move(**next));
      }
    }
    int n = 0;
    for (const auto& [k, v] : model) {
      auto r = n++ % 2 == 0 ? tree_del(tree, k) : tree_set(tree, k, "replaced");
      ASSERT_TRUE(r);
      epoch::Guard g;
      ASSERT_TRUE(tree.view_for_key(ivec(k).bytes(), g));
    }
    EXPECT_SOUND(tree);
    close_db(db);
    ASSERT_EQ(held.size(), model.size());
    auto m = model.begin();
    for (const auto& [k, v] : held) {
      EXPECT_EQ(str(k), m->first);
      EXPECT_EQ(str(v), m->second);
      ++m;
    }
  }
}

// References to the leaf copy's buffers stay exact whatever way an iterator leaves a leaf:
// dropped after a few entries, assigned over by one positioned elsewhere in the same leaf,
// stopped by an upper bound inside a leaf, or run to the end. Values are read back from
// the log (cut from their node's buffer) and keys are long (cut from the copy's buffer).
// Once the database is closed, every buffer behind a held entry has exactly the held
// entries as holders, and dropping them frees it (a leak or an early free shows under ASan).
TEST(Tree, IteratorLeavingALeafAnyWayKeepsExactReferences) {
  DbDir d;
  auto db = open_ok(d.config().flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  Model model;
  for (int i = 0; i < 300; ++i) {
    std::string k = "file:/home/user/documents/" + std::to_string(1000 + i);
    std::string v = i % 4 == 0 ? "v" + std::to_string(i) : std::string(60, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(tree_set(db->default_tree, k, v));
    model[k] = v;
  }
  close_db(db);
  db = open_ok(d.config().flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  const Tree& tree = db->default_tree;
  auto key_at = [&](int i) { return ivec("file:/home/user/documents/" + std::to_string(1000 + i)); };
  struct Case {
    const char* name;
    int first;         // index of the first key of the range
    int taken;         // entries taken before the iterator goes (-1: all)
    int reposition;    // when >= 0: then assigned an iterator from this index, which runs out
    int hi;            // excluded upper bound index (-1: unbounded)
  };
  const std::vector<Case> cases = {
      {"dropped after three entries", 0, 3, -1, -1},
      {"dropped after one entry mid-range", 40, 1, -1, -1},
      {"assigned over within its leaf", 10, 2, 14, 30},
      {"assigned over after its leaf", 0, 5, 150, 170},
      {"stopped by a bound inside a leaf", 7, -1, -1, 23},
      {"run to the end", 0, -1, -1, -1},
  };
  std::vector<std::pair<IVec, IVec>> held;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    auto hi = c.hi < 0 ? Bound::excluded(ivec("file;")) : Bound::excluded(key_at(c.hi));
    auto it = std::make_optional<Iter>(tree, Bound::included(key_at(c.first)), hi);
    auto take = [&](int n, int from) {
      int got = 0;
      while (n < 0 || got < n) {
        auto next = it->next();
        if (!next) break;
        ASSERT_TRUE(*next) << next->error().debug();
        EXPECT_EQ(str(next->value().first), str(key_at(from + got))) << c.name;
        expected.push_back(str(next->value().first));
        held.push_back(std::move(**next));
        ++got;
      }
      if (n >= 0) {
        EXPECT_EQ(got, n) << c.name;
      }
    };
    take(c.taken, c.first);
    if (c.reposition >= 0) {
      *it = Iter(tree, Bound::included(key_at(c.reposition)), hi);
      take(-1, c.reposition);
    }
    it.reset();
  }
  close_db(db);
  // Holders of each buffer among the held entries.
  std::map<const std::uint8_t*, std::size_t> holders;
  for (const auto& [k, v] : held) {
    for (const IVec* s : {&k, &v}) {
      if (const ArcBytes* b = s->shared_buffer()) ++holders[b->data()];
    }
  }
  for (const auto& [k, v] : held) {
    for (const IVec* s : {&k, &v}) {
      if (const ArcBytes* b = s->shared_buffer()) {
        EXPECT_EQ(b->strong_count(), holders[b->data()]) << str(k);
      }
    }
  }
  ASSERT_EQ(held.size(), expected.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(str(held[i].first), expected[i]);
    EXPECT_EQ(str(held[i].second), model.at(expected[i]));
  }
}

// An iteration that goes on while its own leaf and its neighbours are split, merged away
// and their page ids reused: after every step keys are written and deleted around the
// position. Keys present throughout come exactly once, everything comes in ascending
// order, and each entry is one that was written.
TEST(Tree, IterationGoesOnThroughSplitsAndMergesAroundItsPosition) {
  struct Case {
    const char* name;
    int inserts;  // per step, just after the position
    int deletes;  // per step, of the keys written by the test ahead of the position
  };
  const Case cases[] = {{"splits", 6, 0}, {"merges", 0, 6}, {"both", 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbDir d;
    auto db = open_ok(d.config().flush_every_ms(std::nullopt));
    ASSERT_TRUE(db);
    const Tree& tree = db->default_tree;
    std::mt19937_64 rng(11);
    std::map<std::string, std::set<std::string>> written;
    std::set<std::string> stable, extra;
    auto write = [&](const std::string& k, const std::optional<std::string>& v) {
      ASSERT_TRUE(testing::tree_write(tree, k, v));
      if (v) written[k].insert(*v);
      // A descent does the upkeep the write calls for.
      epoch::Guard g;
      ASSERT_TRUE(tree.view_for_key(ivec(k).bytes(), g));
    };
    for (int i = 0; i < 50; ++i) {
      char k[32];
      std::snprintf(k, sizeof k, "file:/data/stable/%05d", i * 100);
      stable.insert(k);
      write(k, "s" + std::to_string(i));
      for (int j = 0; j < 4; ++j) {
        std::snprintf(k, sizeof k, "file:/data/stable/%05d", i * 100 + 10 + j * 20);
        extra.insert(k);
        write(k, "e");
      }
    }
    std::optional<Iter> it(std::in_place, tree, Bound::included(ivec("file:")), Bound::excluded(ivec("file;")));
    std::string last;
    std::set<std::string> seen_stable;
    int serial = 0;
    while (auto next = it->next()) {
      ASSERT_TRUE(*next) << next->error().debug();
      const std::string k = str((*next)->first), v = str((*next)->second);
      ASSERT_TRUE(last.empty() || last < k) << last << " then " << k;
      ASSERT_TRUE(k.rfind("file:", 0) == 0) << k;
      ASSERT_TRUE(written.count(k) && written[k].count(v)) << k << " = " << v;
      if (stable.count(k)) seen_stable.insert(k);
      last = k;
      for (int i = 0; i < c.inserts; ++i) {
        std::string nk = k + "/" + std::to_string(rng() % 1000);
        extra.insert(nk);
        write(nk, "n" + std::to_string(serial++));
      }
      for (int i = 0; i < c.deletes && !extra.empty(); ++i) {
        auto at = extra.upper_bound(k);
        if (at == extra.end()) break;
        std::advance(at, static_cast<long>(rng() % std::min<std::size_t>(8, std::distance(at, extra.end()))));
        write(*at, std::nullopt);
        extra.erase(at);
      }
    }
    EXPECT_EQ(seen_stable, stable);
    it.reset();
    EXPECT_SOUND(tree);
    close_db(db);
  }
}

// A tree whose root is a leaf grows an index root when the leaf splits.
TEST(Tree, SplitOfALeafRootGrowsTheTree) {
  DbDir d;
  auto db = open_ok(d.config().flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  PageCache& pc = *db->context.pagecache;
  PageId leaf = 0;
  {
    epoch::Guard g;
    auto a = pc.allocate(Update(Node{}), g);
    ASSERT_TRUE(a);
    leaf = a->first;
    auto set = pc.set_meta_root(ivec("t").bytes(), std::nullopt, leaf, g);
    ASSERT_TRUE(set && set->done());
  }
  Tree t(ivec("t"), db->context, leaf);
  Model model;
  for (int i = 0; i < 17; ++i) {
    std::string k = "k" + std::to_string(100 + i);
    ASSERT_TRUE(tree_set(t, k, "v"));
    model[k] = "v";
  }
  EXPECT_EQ(t.root_id(), leaf) << "16 keys do not split yet";
  {
    epoch::Guard g;
    auto v = t.view_for_key(ivec("zzz").bytes(), g);  // a descent beyond the leaf's keys
    ASSERT_TRUE(v);
    EXPECT_EQ(v->node().data.len(), 8u);
    EXPECT_EQ(str(v->node().lo), "k109");
    ASSERT_NE(t.root_id(), leaf);
    auto root = t.view_for_pid(t.root_id(), g);
    ASSERT_TRUE(root && *root);
    const Index& idx = (**root).node().data.index();
    ASSERT_EQ(idx.keys.size(), 2u);
    EXPECT_TRUE(idx.keys[0].empty());
    EXPECT_EQ(str(idx.keys[1]), "k109");
    EXPECT_EQ(idx.pointers[0], leaf);
    auto meta = pc.get_meta(g);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->update()->as_meta().get_root(ivec("t")), t.root_id());
  }
  EXPECT_SOUND(t);
  EXPECT_EQ(tree_list(t), model);
}

TEST(Tree, DroppedTreeIsCollectionNotFound) {
  DbDir d;
  auto db = open_ok(d.config().flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  Tree t(ivec("gone"), db->context, kDroppedTreeRoot);
  epoch::Guard g;
  auto v = t.view_for_key(ivec("k").bytes(), g);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Error::Kind::CollectionNotFound);
  EXPECT_EQ(v.error().collection_name(), ivec("gone"));
}

// Hand-built pages for the merge cases below: a parent over `children`, each a leaf.
struct Handmade {
  PageCache& pc;
  PageId alloc(Node n) {
    epoch::Guard g;
    auto r = pc.allocate(Update(std::move(n)), g);
    EXPECT_TRUE(r);
    return r->first;
  }
  static Node leaf(std::string lo, std::string hi, PageId next, std::vector<std::string> keys) {
    Node n;
    n.lo = ivec(lo);
    n.hi = ivec(hi);
    n.next = next;
    n.prefix_len = prefix_len_for_bounds(n.lo.bytes(), n.hi.bytes());
    Leaf l;
    for (const auto& k : keys) {
      l.keys.push_back(IVec(n.prefix_encode(ivec(k).bytes())));
      l.values.push_back(ivec("v"));
    }
    n.data = Data(std::move(l));
    return n;
  }
  static Node parent(std::vector<std::string> seps, std::vector<PageId> ptrs, PageId merging_child) {
    Node n;
    Index i;
    for (const auto& s : seps) i.keys.push_back(ivec(s));
    i.pointers = std::move(ptrs);
    n.data = Data(std::move(i));
    n.merging_child = merging_child;
    return n;
  }
};

// A database without a flusher, for pages built by hand.
class TreeMerge : public ::testing::Test {
 protected:
  static Db opened(const DbDir& dir) {
    auto db = open_ok(dir.config().flush_every_ms(std::nullopt));
    if (!db) std::abort();
    return std::move(*db);
  }
  DbDir d;
  std::optional<Db> db{opened(d)};
  PageCache& pc = *db->context.pagecache;
  Handmade h{pc};
};

// A merge whose left sibling cannot be found or does not cover the child must leave the
// child in the parent (its keys stay reachable), and readers of the parent give up with an
// error instead of helping for ever. The left side may be one node or a left sibling with
// the right halves it links to; a chain that breaks off, or leaves a gap, covers nothing.
TEST_F(TreeMerge, ChildIsNotDroppedUnlessItsRangeWasAbsorbed) {
  const std::vector<std::string> left_keys = {"a", "b", "c", "d", "e"};
  struct Case {
    const char* name;
    // Builds the left neighbour of the child "m".."" (and what it links to); returns its pid.
    std::function<PageId(Handmade&, PageCache&, const std::vector<std::string>&)> left;
  };
  const Case cases[] = {
      {"left sibling lost its link and ends below the child",
       [](Handmade& f, PageCache&, const auto& keys) { return f.alloc(Handmade::leaf("", "g", 0, keys)); }},
      {"left sibling ends inside the child",
       [](Handmade& f, PageCache&, const auto& keys) { return f.alloc(Handmade::leaf("", "p", 999999, keys)); }},
      {"left sibling gone",
       [](Handmade& f, PageCache& pc, const auto& keys) {
         PageId left = f.alloc(Handmade::leaf("", "m", 999999, keys));
         epoch::Guard g;
         auto v = pc.get(left, g);
         EXPECT_TRUE(v && *v);
         EXPECT_TRUE(pc.free(left, **v, g));
         return left;
       }},
      {"left sibling split inside the child, its right half ends inside the child too",
       [](Handmade& f, PageCache&, const auto& keys) {
         PageId right = f.alloc(Handmade::leaf("p", "t", 999999, {"q"}));
         return f.alloc(Handmade::leaf("", "p", right, keys));
       }},
      {"left sibling links to a node that does not start where it ends",
       [](Handmade& f, PageCache&, const auto& keys) {
         PageId right = f.alloc(Handmade::leaf("q", "", 0, {"q", "z"}));
         return f.alloc(Handmade::leaf("", "p", right, keys));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageId child = h.alloc(Handmade::leaf("m", "", 0, {"m1", "q", "z"}));
    PageId left = c.left(h, pc, left_keys);
    PageId parent = h.alloc(Handmade::parent({"", "m"}, {left, child}, child));
    Tree t(ivec("t"), db->context, parent);
    epoch::Guard g;
    auto v = t.view_for_pid(parent, g);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), Error::Kind::ReportableBug);
    auto p = pc.get(parent, g);
    ASSERT_TRUE(p && *p);
    const Node& pn = (**p).update()->as_node();
    EXPECT_EQ(pn.merging_child, child);
    EXPECT_EQ(pn.data.index().pointers.size(), 2u);
    auto cv = pc.get(child, g);
    ASSERT_TRUE(cv && *cv) << "the child's page was freed";
    EXPECT_EQ((**cv).update()->as_node().data.len(), 3u);
  }
}

// The state a merge leaves when its thread stops between absorbing the child and confirming
// it while another writer splits the left sibling inside the child's old range: the parent
// still announces the merge, the child is capped, and the left sibling's keys now end before
// the child's hi, the rest in the right halves it links to. Readers complete the merge and
// see every key once; the parent drops the child and its page is freed.
TEST_F(TreeMerge, MergeIsConfirmedOverALeftSiblingSplitSince) {
  struct Case {
    const char* name;
    std::vector<std::string> cuts;  // where the left sibling was split after the absorption
    bool right_neighbour;           // the child ends at "x", where a right neighbour starts
  };
  const Case cases[] = {{"split once", {"p"}, false},
                        {"split twice", {"p", "r"}, false},
                        {"split once, the child before a right neighbour", {"p"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child_hi = c.right_neighbour ? "x" : "";
    const std::vector<std::string> right_keys = {"x1", "x2", "x3", "x4"};
    // The left sibling's own keys, then the child's.
    const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "m1", "q", "s"};
    PageId right = c.right_neighbour ? h.alloc(Handmade::leaf("x", "", 0, right_keys)) : 0;
    Node capped = Handmade::leaf("m", child_hi, right, {"m1", "q", "s"});
    capped.merging = true;
    PageId child = h.alloc(std::move(capped));
    // The left sibling's halves after the absorption and the splits, built from the right.
    std::vector<std::string> bounds = {""};
    bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
    bounds.push_back(child_hi);
    PageId next = right;
    for (std::size_t i = c.cuts.size() + 1; i-- > 0;) {
      const std::string& lo = bounds[i];
      const std::string& hi = bounds[i + 1];
      std::vector<std::string> in;
      for (const auto& k : keys) {
        if (k >= lo && (hi.empty() || k < hi)) in.push_back(k);
      }
      next = h.alloc(Handmade::leaf(lo, hi, next, in));
    }
    const PageId left = next;
    std::vector<std::string> seps = {"", "m"};
    std::vector<PageId> ptrs = {left, child};
    if (right != 0) {
      seps.push_back("x");
      ptrs.push_back(right);
    }
    const PageId parent = h.alloc(Handmade::parent(seps, ptrs, child));
    Tree t(ivec("t"), db->context, parent);

    Model want;
    for (const auto& k : keys) want[k] = "v";
    if (right != 0) {
      for (const auto& k : right_keys) want[k] = "v";
    }
    std::string error;
    EXPECT_EQ(tree_list(t, Bound::unbounded(), Bound::unbounded(), &error), want);
    EXPECT_EQ(error, "");

    epoch::Guard g;
    auto p = pc.get(parent, g);
    ASSERT_TRUE(p && *p);
    const Node& pn = (**p).update()->as_node();
    EXPECT_EQ(pn.merging_child, 0u);
    const auto& pointers = pn.data.index().pointers;
    EXPECT_EQ(std::find(pointers.begin(), pointers.end(), child), pointers.end());
    auto gone = pc.get(child, g);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value()) << "the child's page was not freed";
    // The splits of the left sibling are still half done (the iteration moved right along
    // `next`); a descent into each right half finishes them.
    for (const auto& cut : c.cuts) ASSERT_TRUE(t.view_for_key(ivec(cut).bytes(), g));
    EXPECT_SOUND(t);
    EXPECT_EQ(tree_list(t), want);
  }
}

// An iterator whose leaf copy names a right sibling that was merged into the leaf since,
// its page id now holding another tree's node: the leaf's page changed, so the iterator
// descends instead of reading that page; the walk neither ends early nor returns the
// other tree's keys.
TEST_F(TreeMerge, IteratorDoesNotFollowTheOldSiblingOfAChangedLeaf) {
  PageId child = h.alloc(Handmade::leaf("m", "", 0, {"m1", "q", "z"}));
  PageId left = h.alloc(Handmade::leaf("", "m", child, {"a", "b", "c", "d", "e"}));
  PageId parent = h.alloc(Handmade::parent({"", "m"}, {left, child}, 0));
  Tree t(ivec("t"), db->context, parent);
  std::vector<std::string> got;
  {
    Iter it(t, Bound::unbounded(), Bound::unbounded());
    auto first = it.next();
    ASSERT_TRUE(first && *first);
    got.push_back(str((*first)->first));
    {
      // What a finished merge leaves behind, then a reuse of the child's page id.
      epoch::Guard g;
      auto replace = [&](PageId pid, Node n) {
        auto v = pc.get(pid, g);
        ASSERT_TRUE(v && *v);
        auto r = pc.replace(pid, **v, std::move(n), g);
        ASSERT_TRUE(r && r->is_installed());
      };
      replace(left, Handmade::leaf("", "", 0, {"a", "b", "c", "d", "e", "m1", "q", "z"}));
      replace(parent, Handmade::parent({""}, {left}, 0));
      replace(child, Handmade::leaf("", "", 0, {"n, another tree's"}));
    }
    while (auto n = it.next()) {
      ASSERT_TRUE(*n) << n->error().debug();
      got.push_back(str((*n)->first));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "m1", "q", "z"}));
}

TEST_F(TreeMerge, SmallLeafIsMergedIntoItsLeftSibling) {
  PageId child = h.alloc(Handmade::leaf("file:m", "", 0, {"file:m1", "file:q", "file:z"}));
  PageId left = h.alloc(Handmade::leaf("", "file:m", child, {"a", "b", "c", "file:a", "file:b"}));
  PageId parent = h.alloc(Handmade::parent({"", "file:m"}, {left, child}, 0));
  Tree t(ivec("t"), db->context, parent);
  epoch::Guard g;
  // The descent to a key of the child announces and completes the merge.
  auto v = t.view_for_key(ivec("file:q").bytes(), g);
  ASSERT_TRUE(v) << v.error().debug();
  EXPECT_EQ(v->pid, left);
  EXPECT_EQ(v->node().data.len(), 8u);
  EXPECT_TRUE(v->node().hi.empty());
  auto gone = pc.get(child, g);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(tree_list(t).size(), 8u);
  EXPECT_SOUND(t);
}

// The debug form walks each level and names the children of the level above that it never
// met there: only those, not every child it expected.
TEST(TreeDeathTest, DebugFormNamesOnlyTheChildrenMissingFromTheirLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DbDir d;
        auto db = open_ok(d.config().flush_every_ms(std::nullopt));
        if (!db) std::abort();
        Handmade h{*db->context.pagecache};
        // The first child does not link to the second.
        PageId seen = h.alloc(Handmade::leaf("", "m", 0, {"a"}));
        PageId unseen = h.alloc(Handmade::leaf("m", "", 0, {"n"}));
        Tree t(ivec("t"), db->context, h.alloc(Handmade::parent({"", "m"}, {seen, unseen}, 0)));
        (void)t.debug();
      },
      "expected pids \\{[0-9]+\\} but never saw them on this level");
}

// Writers on disjoint keys and readers at once; afterwards the tree is sound and holds
// exactly the model. Readers check order and that keys never deleted are always seen.
// Lets go of the tree handle, closes `db` and opens it again (64 KiB segments): it must
// hold `all`, and its tree must be sound.
void expect_reopened_with(const DbDir& d, std::optional<Tree>& handle, std::optional<Db>& db, const Model& all) {
  handle.reset();
  close_db(db);
  auto again = open_ok(d.config(64 * 1024));
  ASSERT_TRUE(again);
  EXPECT_EQ(tree_list(again->default_tree), all);
  EXPECT_SOUND(again->default_tree);
}

TEST(Tree, ConcurrentWritersAndReaders) {
  DbDir d;
  auto db = open_ok(d.config(64 * 1024));
  ASSERT_TRUE(db);
  std::optional<Tree> handle(db->default_tree);
  const Tree& tree = *handle;
  std::vector<std::string> stable;
  for (int i = 0; i < 50; ++i) {
    stable.push_back("file:stable" + std::to_string(i * 7));
    ASSERT_TRUE(tree_set(tree, stable.back(), "s"));
  }
  constexpr int kWriters = 4;
  std::vector<Model> models(kWriters);
  std::atomic<bool> done{false};
  std::atomic<int> reader_faults{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      for (int op = 0; op < 1500; ++op) {
        std::string k = random_key(rng) + "#" + std::to_string(w);
        bool del = rng() % 3 == 0 && !models[w].empty();
        if (del) k = std::next(models[w].begin(), static_cast<long>(rng() % models[w].size()))->first;
        auto r = del ? tree_del(tree, k) : tree_set(tree, k, "w");
        if (!r) {
          ADD_FAILURE() << r.error().debug();
          return;
        }
        if (del) models[w].erase(k); else models[w][k] = "w";
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        std::string error;
        Model seen = tree_list(tree, Bound::included(ivec("file:")), Bound::excluded(ivec("file;")), &error);
        if (!error.empty()) reader_faults++;
        for (const auto& s : stable) {
          if (!seen.count(s)) reader_faults++;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(reader_faults.load(), 0);
  Model all;
  for (const auto& s : stable) all[s] = "s";
  for (const auto& m : models) all.insert(m.begin(), m.end());
  // One descent to every key finishes any split left half done by a lost swap.
  {
    epoch::Guard g;
    for (const auto& [k, v] : all) ASSERT_TRUE(tree.view_for_key(ivec(k).bytes(), g));
  }
  EXPECT_EQ(tree_list(tree), all);
  expect_reopened_with(d, handle, db, all);
}

// Pages whose contents are in memory, counted over every page id allocated so far.
std::size_t pages_in_memory(const Db& db) {
  PageCache& pc = *db.context.pagecache;
  PageId end;
  {
    std::lock_guard lock(pc.max.mu);
    end = pc.max.next;
  }
  std::size_t n = 0;
  epoch::Guard g;
  for (PageId pid = 0; pid < end; ++pid) {
    if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) continue;
    auto page = pc.table.load(pid, g);
    if (!page.is_null() && !page->is_free() && !page->cache_infos.empty() && page->update.has_value()) ++n;
  }
  return n;
}

// Releasing the cache drops every page's contents and the cache's count of them, beside a
// writer and readers, and loses nothing: what is read afterwards (and after a reopen) is what was written.
TEST(Tree, ReleasedCacheIsReadBackWhileWritesGoOn) {
  DbDir d;
  // No flusher: its relocations read pages back in, and the counts below are of what the
  // release left.
  auto db = open_ok(d.config(64 * 1024).flush_every_ms(std::nullopt));
  ASSERT_TRUE(db);
  std::optional<Tree> handle(db->default_tree);
  const Tree& tree = *handle;
  Model model;
  for (int i = 0; i < 3000; ++i) {
    const std::string k = "file:" + std::to_string(i * 7919 % 100000);
    model[k] = std::string(150, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(tree_set(tree, k, model[k]));
  }
  ASSERT_EQ(tree_list(tree), model);
  ASSERT_GT(pages_in_memory(*db), 20u);
  ASSERT_TRUE(db->release_cache());
  EXPECT_EQ(pages_in_memory(*db), 0u);
  // Nor does the cache count them any more.
  for (std::uint64_t n = 0; n < Lru::kShards; ++n) {
    const auto shard = db->context.pagecache->lru.shard_state(n);
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->count, 0u) << "shard " << n;
    EXPECT_EQ(shard->size, 0u) << "shard " << n;
  }
  EXPECT_EQ(tree_list(tree), model);

  // A writer adds keys of its own, a reader keeps listing the first ones, and the cache is
  // released again and again meanwhile, with the flusher relocating pages as well.
  handle.reset();
  close_db(db);
  db = open_ok(d.config(64 * 1024));
  ASSERT_TRUE(db);
  handle.emplace(db->default_tree);
  std::atomic<bool> done{false};
  std::atomic<int> reader_faults{0};
  Model written;
  std::thread writer([&] {
    for (int i = 0; i < 1500; ++i) {
      const std::string k = "new:" + std::to_string(i);
      if (!tree_set(tree, k, "w" + std::to_string(i))) {
        reader_faults++;
        return;
      }
      written[k] = "w" + std::to_string(i);
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      std::string error;
      if (tree_list(tree, Bound::included(ivec("file:")), Bound::excluded(ivec("file;")), &error) != model ||
          !error.empty()) {
        reader_faults++;
      }
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->release_cache());
  writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(reader_faults.load(), 0);
  Model all = model;
  all.insert(written.begin(), written.end());
  EXPECT_EQ(tree_list(tree), all);
  expect_reopened_with(d, handle, db, all);
}

// Scans that read paged-out leaves back from the log (the iterator's read-ahead window at
// work) while writers rewrite those leaves, so that their fragments move, segments are
// cleaned and their space written again: every scan sees every stable key with its value,
// and none fails.
TEST(Tree, ScansOfPagedOutLeavesWhileWritersMoveThem) {
  DbDir d;
  // A cache far smaller than the tree (each of the LRU's 256 shards holds 64 bytes: at most
  // a page each), and small segments.
  auto db = open_ok(d.config(8 * 1024).cache_capacity(16 * 1024));
  ASSERT_TRUE(db);
  std::optional<Tree> handle(db->default_tree);
  const Tree& tree = *handle;
  auto value_of = [](const std::string& k, std::size_t n) { return k + std::string(n, 'v'); };
  std::vector<std::string> stable;
  for (int i = 0; i < 2000; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "file:stable/%04d", i * 3);
    stable.emplace_back(k);
    ASSERT_TRUE(tree_set(tree, stable.back(), value_of(stable.back(), 300)));
  }
  std::atomic<bool> done{false};
  std::atomic<int> reader_faults{0};
  std::atomic<int> scans{0};
  std::vector<std::thread> threads;
  constexpr int kWriters = 2;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(7 + w);
      for (int op = 0; op < 2000; ++op) {
        char k[32];
        // Keys between the stable ones: the same leaves are rewritten again and again.
        std::snprintf(k, sizeof k, "file:stable/%04d#%d", static_cast<int>(rng() % 6000), w);
        auto r = rng() % 4 == 0 ? tree_del(tree, k) : tree_set(tree, k, std::string(20 + rng() % 200, 'w'));
        if (!r) {
          ADD_FAILURE() << r.error().debug();
          return;
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        std::string error;
        Model seen = tree_list(tree, Bound::included(ivec("file:")), Bound::excluded(ivec("file;")), &error);
        if (!error.empty()) {
          ADD_FAILURE() << error;
          reader_faults++;
        }
        for (const auto& s : stable) {
          auto it = seen.find(s);
          if (it == seen.end() || it->second != value_of(s, 300)) reader_faults++;
        }
        scans++;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  // Every reader finishes at least one scan after the writers are done.
  const int after = scans.load();
  EXPECT_TRUE(narvo::test::eventually([&] { return scans.load() >= after + 2; }));
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(reader_faults.load(), 0);
}

}  // namespace
}  // namespace vosk
