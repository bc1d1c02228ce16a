/*
 * Checks how a Node takes Links and how it keys its entries. The `leaf` and `index` helpers set lo
 * and hi and derive prefix_len from them, but store keys as given, so each test passes keys
 * already stripped of that shared prefix. A randomized test drives apply with Sets and Dels
 * against an ordered map of whole keys. The other tests pin single rules: replacing versus
 * inserting, the merge deltas, prefix_encode, index_next_node, parent_split, buffer sharing
 * between copies and the debug text. Death tests match panic messages as regular expressions, so
 * brackets and parentheses in them are escaped.
 */
#include "engine/src/node.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/src/prefix.h"

namespace {

using vosk::Bytes;
using vosk::Index;
using vosk::IVec;
using vosk::Leaf;
using vosk::Link;
using vosk::Node;

// Narrows each int to one byte, so a key such as {0} can be written where a string literal would
// end at the NUL.
IVec bytes_of(std::initializer_list<int> b) {
  std::vector<std::uint8_t> v;
  for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
  return IVec(Bytes(v));
}

// Keys and values are pushed in the order given, neither sorted nor prefix-encoded, so callers
// list them sorted and already relative to the bounds' prefix.
Node leaf(std::string lo, std::string hi, std::vector<std::pair<std::string, std::string>> kv) {
  Node n;
  n.lo = IVec(lo);
  n.hi = IVec(hi);
  n.prefix_len = vosk::prefix_len_for_bounds(n.lo, n.hi);
  Leaf l;
  for (auto& [k, v] : kv) {
    l.keys.emplace_back(k);
    l.values.emplace_back(v);
  }
  n.data = std::move(l);
  return n;
}

// Same shape as `leaf` for an index: pointers[i] is the child for keys[i].
Node index(std::string lo, std::string hi, std::vector<std::pair<std::string, vosk::PageId>> kp) {
  Node n;
  n.lo = IVec(lo);
  n.hi = IVec(hi);
  n.prefix_len = vosk::prefix_len_for_bounds(n.lo, n.hi);
  Index i;
  for (auto& [k, p] : kp) {
    i.keys.emplace_back(k);
    i.pointers.push_back(p);
  }
  n.data = std::move(i);
  return n;
}

// Node::apply over random sets and deletes agrees with an ordered map of whole keys.
TEST(NodeApply, AgreesWithAnOrderedMap) {
  // The bounds cover an unbounded node, a short shared prefix, bytes at both ends of the range, a
  // node with no upper bound, and a 300-byte shared prefix.
  struct Bounds {
    std::string lo, hi;
  } bounds[] = {{"", ""}, {"file:", "file;"}, {std::string("\x00\x00", 2), std::string("\x00\xff", 2)},
                {"k", ""}, {std::string(300, 'p') + "a", std::string(300, 'p') + "z"}};
  std::mt19937 rng(7);
  for (const auto& b : bounds) {
    Node node = leaf(b.lo, b.hi, {});
    std::map<IVec, IVec> model;
    for (int step = 0; step < 3000; ++step) {
      // A whole key inside [lo, hi): lo followed by a few random bytes (0x00 and 0xff
      // included), kept below hi.
      std::string key = b.lo;
      // With extra at 0 the key is lo itself, the smallest key the node may hold.
      int extra = static_cast<int>(rng() % 4);
      for (int i = 0; i < extra; ++i) {
        static const unsigned char alphabet[] = {0x00, 0x01, 'a', 'b', 0x7f, 0xfe, 0xff};
        key.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
      }
      // An empty hi means no upper bound; other keys at or above hi are skipped, since a Set there
      // panics.
      if (!b.hi.empty() && !(IVec(key) < IVec(b.hi))) continue;
      IVec whole(key);
      // The node is given keys without its prefix while the model keeps whole keys; the check
      // below decodes them back.
      IVec stored(node.prefix_encode(whole));
      // About a third of the steps delete, often a key that is absent, which must leave the node
      // as it was.
      if (rng() % 3 == 0) {
        node.apply(Link::Del{stored});
        model.erase(whole);
      } else {
        IVec value(std::to_string(step) + std::string(rng() % 40, 'v'));
        node.apply(Link::Set{stored, value});
        model[whole] = value;
      }
    }
    // Equal sizes and an entry-by-entry match in the map's order show that apply keeps the keys
    // sorted and free of duplicates.
    const Leaf& l = node.data.leaf();
    ASSERT_EQ(l.keys.size(), model.size()) << b.lo;
    ASSERT_EQ(l.values.size(), model.size());
    std::size_t i = 0;
    for (const auto& [k, v] : model) {
      EXPECT_EQ(node.prefix_decode(l.keys[i]), k);
      EXPECT_EQ(l.values[i], v);
      ++i;
    }
  }
}

// A Set of a present key overwrites its value in place, so the count stays 2; a new key goes to
// its sorted slot, and the empty key sorts first.
TEST(NodeApply, SetReplacesOrInsertsInOrder) {
  Node n = leaf("", "", {{"b", "1"}, {"d", "2"}});
  n.apply(Link::Set{IVec("d"), IVec("3")});
  EXPECT_EQ(n.data.leaf().keys.size(), 2u);
  EXPECT_EQ(n.data.leaf().values[1], IVec("3"));
  n.apply(Link::Set{IVec("c"), IVec("4")});
  n.apply(Link::Set{IVec(""), IVec("5")});
  EXPECT_EQ(n, leaf("", "", {{"", "5"}, {"b", "1"}, {"c", "4"}, {"d", "3"}}));
}

// Deleting the only key leaves a node equal to a freshly built empty leaf.
TEST(NodeApply, DelOfAbsentKeyChangesNothing) {
  Node empty = leaf("", "", {});
  Node copy = empty;
  copy.apply(Link::Del{IVec("x")});
  EXPECT_EQ(copy, empty);
  Node n = leaf("", "", {{"a", "1"}});
  Node m = n;
  m.apply(Link::Del{IVec("b")});
  EXPECT_EQ(m, n);
  m.apply(Link::Del{IVec("a")});
  EXPECT_EQ(m, empty);
}

// The intention records child 12 in merging_child; the confirmation removes the entry pointing at
// 12, key "d", and merging_child reads 0 again. ChildMergeCap only marks the child as merging.
TEST(NodeApply, MergeDeltas) {
  Node parent = index("", "", {{"", 10}, {"b", 11}, {"d", 12}, {"f", 13}});
  parent.apply(Link::ParentMergeIntention{12});
  EXPECT_EQ(parent.merging_child, 12u);
  parent.apply(Link::ParentMergeConfirm{});
  EXPECT_EQ(parent.merging_child, 0u);
  EXPECT_EQ(parent, index("", "", {{"", 10}, {"b", 11}, {"f", 13}}));

  Node child = leaf("d", "f", {});
  child.apply(Link::ChildMergeCap{});
  EXPECT_TRUE(child.merging);
}

// Once merging is set, the node refuses every further link, content deltas included.
TEST(NodeApplyDeath, BrokenRulesPanic) {
  Node merged = leaf("", "", {});
  merged.merging = true;
  const char* after_merge = "somehow a link was applied to a node after it was merged";
  EXPECT_DEATH(merged.apply(Link::ChildMergeCap{}), after_merge);
  EXPECT_DEATH(merged.apply(Link::Set{IVec("a"), IVec("b")}), after_merge);
  EXPECT_DEATH(merged.apply(Link::Del{IVec("a")}), after_merge);

  // The bounds share "a", so the stored key "d" stands for the whole key "ad", which equals hi.
  Node bounded = leaf("ab", "ad", {});  // prefix "a"
  EXPECT_DEATH(bounded.apply(Link::Set{IVec("d"), IVec("v")}),
               "assertion failed: \\*key < self.hi\\[self.prefix_len as usize..\\]");

  Node idx = index("", "", {{"", 1}});
  EXPECT_DEATH(idx.apply(Link::Set{IVec("a"), IVec("v")}), "tried to Set a value to an index");
  EXPECT_DEATH(idx.apply(Link::Del{IVec("a")}), "tried to attach a Del to an Index chain");
  EXPECT_DEATH(idx.apply(Link::ParentMergeConfirm{}),
               "assertion failed: self.merging_child.is_some\\(\\)");
  // The message prints the node's debug form and is matched only up to merging_child.
  Node busy = idx;
  busy.merging_child = 1;
  EXPECT_DEATH(busy.apply(Link::ParentMergeIntention{2}),
               "trying to merge ParentMergeIntention\\(2\\) into node Node \\{ prefix_len: 0, "
               "next: None, merging_child: Some\\(1\\).* which is already merging another child");
  Node l = leaf("", "", {});
  l.merging_child = 3;
  EXPECT_DEATH(l.apply(Link::ParentMergeConfirm{}), "parent_merge_confirm called on leaf data");
}

// lo "abc" and hi "abd" share "ab", so prefix_len is 2 and encoding drops two bytes: "abcz"
// becomes "cz". When the shared prefix is all of lo, lo encodes as the empty key. Keys outside
// [lo, hi) fail assertions.
TEST(Node, PrefixEncode) {
  Node n = leaf("abc", "abd", {});
  ASSERT_EQ(n.prefix_len, 2);
  EXPECT_EQ(IVec(n.prefix_encode(IVec("abc"))), IVec("c"));
  EXPECT_EQ(IVec(n.prefix_encode(IVec("abcz"))), IVec("cz"));
  Node whole = leaf("ab", "ac", {});
  EXPECT_EQ(IVec(whole.prefix_encode(IVec("ab"))), IVec("b"));
  Node m = leaf("ab", "abc", {});  // prefix "ab" is all of lo
  EXPECT_TRUE(m.prefix_encode(IVec("ab")).empty());
  EXPECT_DEATH((void)n.prefix_encode(IVec("abd")), "assertion failed: \\*self.hi > \\*key");
  EXPECT_DEATH((void)n.prefix_encode(IVec("abb")), "assertion failed: \\*self.lo <= \\*key");
}

// index_next_node returns the position and child of the last key not above the one searched: "l"
// lands on "k" (0, 5), "o\xff" on "m" (1, 6), "zz" on "p" (2, 7).
TEST(Node, IndexNextNode) {
  Node n = index("k", "", {{"k", 5}, {"m", 6}, {"p", 7}});
  struct Case {
    std::string key;
    std::size_t pos;
    vosk::PageId child;
  } cases[] = {{"k", 0, 5}, {"l", 0, 5}, {"m", 1, 6}, {"m\x00", 1, 6}, {"o\xff", 1, 6},
               {"p", 2, 7}, {"zz", 2, 7}};
  for (const auto& c : cases) {
    auto [pos, child] = n.index_next_node(IVec(c.key));
    EXPECT_EQ(pos, c.pos) << c.key;
    EXPECT_EQ(child, c.child) << c.key;
  }
  // With prefix "a", "amx" is searched as "mx" and lands on "m", child 2. A key below the first
  // key or an empty index has no child to take.
  Node prefixed = index("ab", "az", {{"b", 1}, {"m", 2}});  // prefix "a"
  EXPECT_EQ(prefixed.index_next_node(IVec("amx")).second, 2u);
  EXPECT_DEATH((void)n.index_next_node(IVec("j")), "failed to traverse index");
  EXPECT_DEATH((void)index("", "", {}).index_next_node(IVec("a")), "failed to traverse index");
  EXPECT_DEATH((void)leaf("", "", {}).index_next_node(IVec("a")), "index_next_node called on leaf");
}

// The separator "f" with child 3 goes to its sorted slot; a second split at the same key returns
// false and changes nothing. With prefix "a", the whole key "ak" is stored as "k".
TEST(Node, ParentSplit) {
  Node n = index("", "", {{"", 1}, {"m", 2}});
  EXPECT_TRUE(n.parent_split(IVec("f"), 3));
  EXPECT_EQ(n, index("", "", {{"", 1}, {"f", 3}, {"m", 2}}));
  EXPECT_FALSE(n.parent_split(IVec("f"), 4));
  EXPECT_EQ(n, index("", "", {{"", 1}, {"f", 3}, {"m", 2}}));
  Node p = index("ab", "az", {{"b", 1}});
  EXPECT_TRUE(p.parent_split(IVec("ak"), 9));
  EXPECT_EQ(p.data.index().keys[1], IVec("k"));
  EXPECT_DEATH((void)leaf("", "", {}).parent_split(IVec("a"), 1),
               "tried to attach a ParentSplit to a Leaf chain");
}

// A copy points at the same key bytes as its source, yet a Set on the copy leaves the source's
// value as it was.
TEST(Node, CopiesShareKeyBuffers) {
  std::string long_key(64, 'q');
  Node n = leaf("", "", {{long_key, long_key}});
  Node copy = n;
  EXPECT_EQ(copy.data.leaf().keys[0].data(), n.data.leaf().keys[0].data());
  copy.apply(Link::Set{IVec(long_key), IVec("new")});
  EXPECT_EQ(n.data.leaf().values[0], IVec(long_key));  // the source is untouched
}

// Byte strings print as lists of decimal bytes, next as Some(4) once set and merging_child as None
// while unset.
TEST(Node, DebugForms) {
  Node n = leaf("", "", {{"\x01", "\x02"}});
  n.next = 4;
  EXPECT_EQ(fmt::format("{:?}", n),
            "Node { prefix_len: 0, next: Some(4), merging_child: None, merging: false, lo: [], "
            "hi: [], data: Leaf(Leaf { keys: [[1]], values: [[2]] }) }");
  Node i = index("", "", {{"", 7}, {"\x05", 8}});
  EXPECT_EQ(fmt::format("{}", i.data), "Index(Index { keys: [[], [5]], pointers: [7, 8] })");
  struct Case {
    Link link;
    std::string text;
  } cases[] = {{Link::Set{bytes_of({1}), bytes_of({2, 3})}, "Set([1], [2, 3])"},
               {Link::Del{bytes_of({0})}, "Del([0])"},
               {Link::ParentMergeIntention{5}, "ParentMergeIntention(5)"},
               {Link::ParentMergeConfirm{}, "ParentMergeConfirm"},
               {Link::ChildMergeCap{}, "ChildMergeCap"}};
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{:?}", c.link), c.text);
}

}  // namespace
