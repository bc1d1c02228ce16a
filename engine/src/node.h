// Tree nodes of the B-link tree, their entries (Data) and their deltas (Link).
//
// A Node covers the half-open key range [lo, hi) (an empty lo: no lower bound, an empty hi:
// no upper bound) and is a leaf (keys with values) or an index node (separator keys with
// child page ids). `next` is the right sibling on the same level (0 = none).
//
// Keys are stored prefix-compressed: the prefix is lo's first `prefix_len` bytes, and a
// stored key k stands for the whole key prefix + k. Invariants kept by every operation
// that builds a node:
//   - keys strictly ascending (byte order) and unique; values / pointers parallel to them;
//   - prefix_len = length of the common prefix of lo and hi, at most 255 (0 if either is
//     empty), so every whole key of the node starts with the prefix;
//   - in an index node the first key is the stored form of lo, and child i covers the
//     whole keys from prefix + keys[i] up to prefix + keys[i + 1] (the last one up to hi).
//
// Nodes are values. A node installed in the page table is never changed: apply, split and
// merge work on a private copy (copying shares the key and value buffers), which is then
// installed by compare-and-swap. Nothing here locks or touches shared state.
//
// A node or delta read back from the log is checked before anything builds on it
// (check_stored, apply_stored): bytes that passed their checksum can still be misplaced,
// and what a file holds must never reach one of the panics that guard these invariants.
//
// Byte forms of Node, Link and Meta are in serialization.h. Formatting (`{}` or `{:?}`)
// gives the Debug forms, e.g.
//   Node { prefix_len: 0, next: None, merging_child: Some(4), merging: false, lo: [],
//          hi: [], data: Index(Index { keys: [[]], pointers: [7] }) }
//   Set([1], [2]), Del([1]), ParentMergeIntention(5), ParentMergeConfirm, ChildMergeCap
#pragma once

#include "engine/src/debug_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"

namespace vosk {

// A tree delta, stored as a page fragment after the page's base node. The key of a Set or
// a Del is in stored form: the whole key without the target node's prefix.
struct Link {
  enum class Kind : std::uint8_t { Set, Del, ParentMergeIntention, ParentMergeConfirm, ChildMergeCap };

  struct Set {
    IVec key;
    IVec value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Del {
    IVec key;
    friend bool operator==(const Del&, const Del&) = default;
  };
  struct ParentMergeIntention {
    PageId child = 0;
    friend bool operator==(const ParentMergeIntention&, const ParentMergeIntention&) = default;
  };
  struct ParentMergeConfirm {
    friend bool operator==(const ParentMergeConfirm&, const ParentMergeConfirm&) = default;
  };
  struct ChildMergeCap {
    friend bool operator==(const ChildMergeCap&, const ChildMergeCap&) = default;
  };

  Link(Set s) : v(std::move(s)) {}                    // NOLINT: each variant is a Link
  Link(Del d) : v(std::move(d)) {}                    // NOLINT
  Link(ParentMergeIntention p) : v(p) {}              // NOLINT
  Link(ParentMergeConfirm p) : v(p) {}                // NOLINT
  Link(ChildMergeCap c) : v(c) {}                     // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  std::string debug() const;

  friend bool operator==(const Link&, const Link&) = default;

  std::variant<Set, Del, ParentMergeIntention, ParentMergeConfirm, ChildMergeCap> v;
};

// Entries of an index node: child i covers the keys from separator i.
struct Index {
  std::vector<IVec> keys;
  std::vector<PageId> pointers;
  friend bool operator==(const Index&, const Index&) = default;
};

// Entries of a leaf: values[i] is the value of keys[i].
struct Leaf {
  std::vector<IVec> keys;
  std::vector<IVec> values;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// A node's entries: Index or Leaf (declared in that order; on disk Leaf is 0, Index 1).
struct Data {
  Data() : v(Leaf{}) {}
  Data(Index i) : v(std::move(i)) {}  // NOLINT
  Data(Leaf l) : v(std::move(l)) {}   // NOLINT

  bool is_leaf() const noexcept { return std::holds_alternative<Leaf>(v); }
  bool is_index() const noexcept { return std::holds_alternative<Index>(v); }
  // The entries of the matching form; the other form panics.
  Leaf& leaf();
  const Leaf& leaf() const;
  Index& index();
  const Index& index() const;

  const std::vector<IVec>& keys() const noexcept {
    return is_leaf() ? std::get<Leaf>(v).keys : std::get<Index>(v).keys;
  }
  std::size_t len() const noexcept { return keys().size(); }

  std::string debug() const;
  friend bool operator==(const Data&, const Data&) = default;

  std::variant<Index, Leaf> v;
};

// A default Node is an empty leaf without bounds, the node a new tree starts from.
struct Node {
  std::uint8_t prefix_len = 0;
  PageId next = 0;           // 0 = none
  PageId merging_child = 0;  // 0 = none
  bool merging = false;
  IVec lo;
  IVec hi;
  Data data;

  // lo's first prefix_len bytes (a lo shorter than prefix_len is a broken invariant).
  Bytes prefix() const;

  // Applies one delta in place (see node.cc for the rules; broken rules panic).
  void apply(const Link& link);

  // Corruption (without a location) when this node, read back from the log, breaks an
  // invariant that the tree relies on: the prefix within both bounds, lo below a non-empty
  // hi, a right sibling wherever hi is set, keys strictly ascending and within [lo, hi),
  // one value or child per key, an index node whose first key is lo and whose children are
  // tree pages, a merging child that is an index node's child other than its first.
  Result<void> check_stored() const;
  // `apply` for a delta read back from the log: Corruption, changing nothing, where `apply`
  // would panic or the delta would break the invariants of check_stored.
  Result<void> apply_stored(const Link& link);

  // The stored form of a whole key: requires lo <= key and, with a non-empty hi,
  // key < hi; returns a view into `key` without its first prefix_len bytes.
  Bytes prefix_encode(Bytes key) const;
  // The whole key of a stored key of this node.
  IVec prefix_decode(Bytes stored_key) const;

  // The child of an index node that covers the whole key `key`: its position in
  // `pointers` and its page id. Position 0 is the leftmost child. A leaf, a key below the
  // first separator, and a node without keys panic.
  std::pair<std::size_t, PageId> index_next_node(Bytes key) const;

  // Installs a child split into this index node (a private copy): inserts the stored form
  // of `split_point` with child `to` at its sorted position. Returns false, changing
  // nothing, when that separator is already present.
  bool parent_split(Bytes split_point, PageId to);

  std::string debug() const;
  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Node);
VOSK_DEBUG_FORMATTER(vosk::Link);
VOSK_DEBUG_FORMATTER(vosk::Data);
