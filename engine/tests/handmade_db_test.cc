// The page cache starts on a database written byte by byte from the file format (not by the
// engine's writer) and reads back exactly what was written: the catalogue, the counter, the
// tree nodes with their links applied, a node kept in a blob file, a freed page. Databases
// whose bytes pass every checksum but are misplaced (a page that holds another kind, a
// delta its node cannot take, a catalogue naming a missing page, a segment twice, tree
// pages that do not fit together) are refused as Corruption, when opened or when read, and
// never end the process.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/db.h"
#include "engine/src/epoch.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/tests/support/handmade_db.h"
#include "engine/tests/support/index_db.h"
#include "engine/tests/support/recovery_db.h"
#include "engine/tests/support/temp_log.h"

namespace vosk {
namespace {

std::string hex(const handmade::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

handmade::Bytes of(const IVec& v) { return handmade::Bytes(v.data(), v.data() + v.size()); }

void expect_node(const Node& got, const handmade::Node& want, PageId pid) {
  SCOPED_TRACE("pid " + std::to_string(pid));
  EXPECT_EQ(got.next, want.next);
  EXPECT_EQ(got.merging_child, want.merging_child);
  EXPECT_EQ(got.merging, want.merging);
  EXPECT_EQ(got.prefix_len, want.prefix_len);
  EXPECT_EQ(of(got.lo), want.lo);
  EXPECT_EQ(of(got.hi), want.hi);
  ASSERT_EQ(got.data.is_index(), want.index);
  std::vector<handmade::Bytes> keys;
  if (want.index) {
    for (const IVec& k : got.data.index().keys) keys.push_back(of(k));
    EXPECT_EQ(got.data.index().pointers, want.children);
  } else {
    std::vector<handmade::Bytes> values;
    for (const IVec& k : got.data.leaf().keys) keys.push_back(of(k));
    for (const IVec& v : got.data.leaf().values) values.push_back(of(v));
    EXPECT_EQ(values, want.values);
  }
  EXPECT_EQ(keys, want.keys);
}

// The encoder of this test against the worked examples of the format, so that a mistake of
// the test's own encoder is not mistaken for one of the engine.
TEST(HandmadeFormat, EncoderReproducesTheFormatsWorkedExamples) {
  EXPECT_EQ(hex(handmade::segment_header(0, -1)), "ffbac70fffffffffffffff7f0000000000000080");
  EXPECT_EQ(hex(handmade::segment_header(524288, 1000)), "f5802519fffff7ffffffff7f17fcffffffffff7f");
  EXPECT_EQ(hex(handmade::message(handmade::kInlineNode, 0, 5, handmade::bytes("abc"))), "25a6646308030005616263");
  EXPECT_EQ(hex(handmade::message(handmade::kCanceled, 0, 5, handmade::bytes("abc"))), "afe96c1e01030005616263");
  struct Case {
    std::uint64_t v;
    const char* bytes;
  };
  for (const Case& c : {Case{240, "f0"}, Case{241, "f101"}, Case{1000, "f3f8"}, Case{2287, "f8ff"},
                        Case{2288, "f90000"}, Case{67823, "f9ffff"}, Case{67824, "faf00801"},
                        Case{1u << 24, "fb00000001"}, Case{~std::uint64_t{0}, "ffffffffffffffffff"}}) {
    handmade::Bytes out;
    handmade::varint(out, c.v);
    EXPECT_EQ(hex(out), c.bytes) << c.v;
  }
  handmade::Bytes conf = handmade::conf(524288);
  EXPECT_EQ(conf.size(), 62u);
}

TEST(HandmadeFormat, PageCacheReadsTheIndexDatabaseAsWritten) {
  testing::RecoveryDb dir(524288);
  handmade::IndexDb want = handmade::write_index_db(dir.dir);

  for (int start = 0; start < 2; ++start) {  // recovery, then a reopen of what it left
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    auto pc = dir.start();
    ASSERT_TRUE(pc) << pc.error().display();
    {
      epoch::Guard guard = epoch::pin();
      auto meta = (*pc)->get_meta(guard);
      ASSERT_TRUE(meta) << meta.error().display();
      const Meta& m = meta->update()->as_meta();
      ASSERT_EQ(m.inner.size(), 1u);
      EXPECT_EQ(m.get_root(IVec("__vosk__default")), std::optional<PageId>(3));

      auto idgen = (*pc)->get_idgen(guard);
      ASSERT_TRUE(idgen) << idgen.error().display();
      EXPECT_EQ(idgen->second, want.counter);

      const std::pair<PageId, const handmade::Node*> pages[] = {
          {2, &want.leaf2}, {3, &want.root3}, {4, &want.leaf4}, {5, &want.leaf5}};
      for (const auto& [pid, node] : pages) {
        auto view = (*pc)->get(pid, guard);
        ASSERT_TRUE(view) << view.error().display();
        ASSERT_TRUE(view->has_value()) << pid;
        expect_node((*view)->update()->as_node(), *node, pid);
      }
      auto freed = (*pc)->get(6, guard);
      ASSERT_TRUE(freed) << freed.error().display();
      EXPECT_FALSE(freed->has_value());
    }
    ASSERT_TRUE(testing::flush(**pc));
    testing::close(*pc);
  }
  // The blob of page 5 is still there: it lies below the stable point.
  EXPECT_TRUE(std::filesystem::exists(dir.dir / "blobs" / "524308"));
}

// One index root (page 3) over one leaf (page 2), written by hand with `change` applied to
// the messages: each case is checksummed throughout, and wrong.
TEST(HandmadeFormat, MisplacedButChecksummedBytesAreCorruptionNotACrash) {
  using handmade::bytes;
  constexpr std::uint64_t ss = 524288;
  struct Parts {
    handmade::Node leaf, root;
    std::uint64_t root_pid = 3;
    std::uint8_t counter_kind = handmade::kCounter;
    std::function<void(handmade::Log&)> after = [](handmade::Log&) {};
    bool segment_twice = false;
  };
  auto base = [] {
    Parts p;
    p.leaf.keys = {bytes("file:/a"), bytes("file:/b")};
    p.leaf.values = {bytes(R"({"path":"/a","modified":1,"size":1,"chunks":[]})"),
                     bytes(R"({"path":"/b","modified":2,"size":2,"chunks":[]})")};
    p.root.index = true;
    p.root.keys = {bytes("")};
    p.root.children = {2};
    return p;
  };
  struct Case {
    const char* what;
    std::function<void(Parts&)> change;
  };
  const Case cases[] = {
      {"as written", [](Parts&) {}},
      {"a catalogue naming a page the log lacks", [](Parts& p) { p.root_pid = 9; }},
      {"a Set on the index root",
       [](Parts& p) { p.after = [](handmade::Log& l) { l.put(handmade::kInlineLink, 3, handmade::link_set(bytes("x"), bytes("y"))); }; }},
      {"a Del on the index root",
       [](Parts& p) { p.after = [](handmade::Log& l) { l.put(handmade::kInlineLink, 3, handmade::link_del(bytes(""))); }; }},
      {"a leaf whose keys are out of order", [](Parts& p) { std::swap(p.leaf.keys[0], p.leaf.keys[1]); }},
      {"a leaf with fewer values than keys", [](Parts& p) { p.leaf.values.pop_back(); }},
      {"an index root whose child is the counter", [](Parts& p) { p.root.children = {1}; }},
      {"the counter page holding a node", [](Parts& p) { p.counter_kind = handmade::kInlineNode; }},
      {"the leaf replaced by a catalogue",
       [](Parts& p) { p.after = [](handmade::Log& l) { l.put(handmade::kInlineMeta, 2, handmade::meta({})); }; }},
      {"a segment written twice", [](Parts& p) { p.segment_twice = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p = base();
    c.change(p);
    narvo::test::TempDir dir("vosk-misplaced");
    handmade::Log log(ss);
    log.begin_segment(0, 0, -1);
    log.put(handmade::kInlineMeta, 0, handmade::meta({{bytes("__vosk__default"), p.root_pid}}));
    log.put(p.counter_kind, 1, p.counter_kind == handmade::kCounter ? handmade::counter(0) : p.leaf.encode());
    log.put(handmade::kInlineNode, 2, p.leaf.encode());
    log.put(handmade::kInlineNode, 3, p.root.encode());
    p.after(log);
    if (p.segment_twice) {
      log.cap();
      log.begin_segment(ss, 0, -1);
    }
    log.write(dir.path());
    handmade::Log::write_file(dir.path() / "conf", handmade::conf(ss));
    const testing::DirImage before = testing::dir_image(dir.path());

    Config config;
    config.path(dir.path()).flush_every_ms(std::nullopt);
    std::optional<Db> db;
    auto opened = config.open();
    if (!opened) {
      EXPECT_TRUE(opened.error().is_corruption()) << opened.error().debug();
      EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir.path())), std::vector<std::string>{});
      continue;
    }
    db.emplace(std::move(*opened));
    std::string error;
    auto listed = testing::tree_list(db->default_tree, Bound::unbounded(), Bound::unbounded(), &error);
    testing::close_db(db);
    if (std::string_view(c.what) == "as written") {
      EXPECT_EQ(error, "");
      EXPECT_EQ(listed.size(), 2u);
    } else {
      EXPECT_TRUE(error.starts_with("Corruption")) << (error.empty() ? "listed " + std::to_string(listed.size()) : error);
    }
  }
}

// Tree pages written by hand whose every node passes its own checks but which do not fit
// together: a page of another place in the tree (as when two blob files trade places), a
// stored merge whose left sibling cannot take the child, merges that lead back to their own
// parent, a child absorbed by two merges. Reading from `from` is Corruption (not a wrong
// answer from a stray page) and never ends the process.
TEST(HandmadeFormat, PagesThatDoNotFitTogetherAreCorruptionNotACrash) {
  using handmade::bytes;
  struct Page {
    std::uint64_t pid;
    handmade::Node node;
  };
  // Whole keys and bounds in; the stored node (prefix from the bounds, keys without it) out.
  auto node = [](std::string lo, std::string hi, std::uint64_t next, std::vector<std::string> keys,
                 std::vector<std::uint64_t> children = {}, std::uint64_t merging_child = 0) {
    handmade::Node n;
    n.lo = bytes(lo);
    n.hi = bytes(hi);
    n.next = next;
    n.merging_child = merging_child;
    std::size_t p = 0;
    while (!lo.empty() && !hi.empty() && p < lo.size() && p < hi.size() && p < 255 && lo[p] == hi[p]) ++p;
    n.prefix_len = static_cast<std::uint8_t>(p);
    n.index = !children.empty();
    n.children = std::move(children);
    for (const std::string& k : keys) {
      n.keys.push_back(bytes(std::string_view(k).substr(p)));
      if (!n.index) n.values.push_back(bytes("v" + k));
    }
    return n;
  };
  auto leaf = [&](std::string lo, std::string hi, std::uint64_t next, std::vector<std::string> keys) {
    return node(std::move(lo), std::move(hi), next, std::move(keys));
  };
  // The sound tree: root 3 over leaves 2 ["", "m") and 4 ["m", "").
  auto sound = [&] {
    return std::vector<Page>{{3, node("", "", 0, {"", "m"}, {2, 4})},
                             {2, leaf("", "m", 4, {"a", "b"})},
                             {4, leaf("m", "", 0, {"m", "n", "q"})}};
  };
  struct Case {
    const char* what;
    std::uint64_t root;
    std::vector<Page> pages;
    std::string from;  // where the listing starts; empty: unbounded
  };
  const std::vector<Case> cases = {
      {"as written", 3, sound(), ""},
      // Without the check the lookup lands in the stray leaf and finds nothing after "n".
      {"a leaf of lower keys under a higher separator", 3,
       {{3, node("", "", 0, {"", "m"}, {2, 4})}, {2, leaf("", "m", 4, {"a", "b"})}, {4, leaf("c", "", 0, {"c", "d"})}},
       "n"},
      {"a root that does not start at the empty key, its right sibling that does", 2,
       {{2, leaf("a", "m", 3, {"a", "b"})}, {3, leaf("", "z", 4, {"c"})}, {4, leaf("z", "", 0, {"z"})}},
       "zz"},
      // A split whose separator never reached the root: the descent moves right from 2.
      {"a right sibling that does not start at its left neighbour's hi", 3,
       {{3, node("", "", 0, {""}, {2})}, {2, leaf("", "m", 4, {"a", "b"})}, {4, leaf("c", "", 0, {"c", "d"})}},
       "n"},
      {"a merging leaf whose left sibling is an index node", 3,
       {{3, node("", "", 0, {"", "m"}, {2, 4}, 4)},
        {2, node("", "m", 4, {""}, {5})},
        {4, leaf("m", "", 0, {"m", "n"})},
        {5, leaf("", "", 0, {"a"})}},
       ""},
      {"a merging index node whose left sibling is a leaf", 3,
       {{3, node("", "", 0, {"", "m"}, {2, 4}, 4)},
        {2, leaf("", "m", 4, {"a", "b"})},
        {4, node("m", "", 0, {"m"}, {5})},
        {5, leaf("m", "", 0, {"m"})}},
       ""},
      // The merged node would take the prefix "ab" that the child's key "a" does not have.
      {"a merging child that does not start where its left sibling ends", 3,
       {{3, node("", "", 0, {"", "m"}, {2, 4}, 4)},
        {2, leaf("ab", "ac", 4, {"ab"})},
        {4, leaf("a", "abc", 5, {"a"})},
        {5, leaf("abc", "", 0, {"abc"})}},
       ""},
      {"a parent that is its merging child's left neighbour", 2,
       {{2, node("", "", 0, {"", "m"}, {2, 3}, 3)}, {3, leaf("m", "", 0, {"m", "n"})}},
       ""},
      {"a merging child that announces the merge of its own parent", 3,
       {{3, node("", "", 0, {"", "m"}, {2, 4}, 4)},
        {2, node("", "m", 4, {""}, {5})},
        {4, node("m", "", 0, {"m", "p"}, {6, 3}, 3)},
        {5, leaf("", "m", 6, {"a"})},
        {6, leaf("m", "", 0, {"m"})}},
       ""},
      // Finishing the merge of 5 into 4 (announced by the left sibling 2, of which 4 is a
      // child too) changes 4 after the merge of 4 into 2 capped it.
      {"a capped child absorbed by another merge too", 3,
       {{3, node("", "", 0, {"", "m"}, {2, 4}, 4)},
        {2, node("", "m", 4, {"", "c"}, {4, 5}, 5)},
        {4, node("m", "x", 5, {"m"}, {6})},
        {5, node("x", "", 0, {"x"}, {7})},
        {6, leaf("m", "x", 7, {"m"})},
        {7, leaf("x", "", 0, {"x"})}},
       ""},
  };
  constexpr std::uint64_t ss = 524288;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    narvo::test::TempDir dir("vosk-unfit");
    handmade::Log log(ss);
    log.begin_segment(0, 0, -1);
    log.put(handmade::kInlineMeta, 0, handmade::meta({{bytes("__vosk__default"), c.root}}));
    log.put(handmade::kCounter, 1, handmade::counter(0));
    for (const Page& p : c.pages) log.put(handmade::kInlineNode, p.pid, p.node.encode());
    log.write(dir.path());
    handmade::Log::write_file(dir.path() / "conf", handmade::conf(ss));

    Config config;
    config.path(dir.path()).flush_every_ms(std::nullopt);
    auto opened = config.open();
    ASSERT_TRUE(opened) << opened.error().debug();
    std::optional<Db> db(std::move(*opened));
    std::string error;
    const Bound from = c.from.empty() ? Bound::unbounded() : Bound::included(testing::ivec(c.from));
    auto listed = testing::tree_list(db->default_tree, from, Bound::unbounded(), &error);
    testing::close_db(db);
    if (std::string_view(c.what) == "as written") {
      EXPECT_EQ(error, "");
      EXPECT_EQ(listed.size(), 5u);
      continue;
    }
    EXPECT_TRUE(error.starts_with("Corruption")) << (error.empty() ? "listed " + std::to_string(listed.size()) : error);
  }
}

}  // namespace
}  // namespace vosk
