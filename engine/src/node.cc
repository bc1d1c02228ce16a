/*
 * Keeps a tree node's materialised state and applies one delta (a Link) to it: Set and Del edit a
 * leaf's parallel key and value vectors, the merge links record, confirm or cap a child merge, and
 * parent_split adds a child to an index. Keys inside a node are stored without the first
 * prefix_len bytes of lo, so prefix_encode, index_next_node and parent_split strip that prefix
 * before searching, and the bound checks compare prefix plus stored key against whole bounds.
 * apply panics when an invariant is broken. check_stored and apply_stored test nodes and deltas
 * read from storage beforehand and turn the same faults into a corruption error.
 */
#include "engine/src/node.h"

#include <algorithm>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/prefix.h"

namespace vosk {

using narvo::panic;

namespace {

// Binary search of sorted stored keys: (found, position). When not found, position is
// where the key would be inserted to keep the order.
std::pair<bool, std::size_t> search(const std::vector<IVec>& keys, Bytes key) {
  // lower_bound stops at the first key not below `key`, so a match can only be there; e.g. keys
  // [a, c] and key b give (false, 1).
  auto it = std::lower_bound(keys.begin(), keys.end(), key, [](const IVec& k, Bytes want) {
    return compare_bytes(k.bytes(), want) < 0;
  });
  auto pos = static_cast<std::size_t>(it - keys.begin());
  bool found = it != keys.end() && bytes_equal(it->bytes(), key);
  return {found, pos};
}

// Page id 0 stands for no page and prints as None.
std::string debug_page_id(PageId id) {
  return id == 0 ? std::string("None") : fmt::format("Some({})", id);
}

std::string debug_ivecs(const std::vector<IVec>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_bytes(v[i].bytes());
  }
  out += "]";
  return out;
}

// Merges several lambdas into one visitor, so std::visit can pick an overload per variant
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- Link ----

std::string Link::debug() const {
  return std::visit(
      Overloaded{
          [](const Set& s) { return fmt::format("Set({}, {})", s.key, s.value); },
          [](const Del& d) { return fmt::format("Del({})", d.key); },
          [](const ParentMergeIntention& p) {
            return fmt::format("ParentMergeIntention({})", p.child);
          },
          [](const ParentMergeConfirm&) { return std::string("ParentMergeConfirm"); },
          [](const ChildMergeCap&) { return std::string("ChildMergeCap"); },
      },
      v);
}

// ---- Data ----

Leaf& Data::leaf() {
  // Each accessor panics when the variant holds the other kind of data.
  if (auto* l = std::get_if<Leaf>(&v)) return *l;
  panic("called leaf() on Index data");
}
const Leaf& Data::leaf() const {
  if (auto* l = std::get_if<Leaf>(&v)) return *l;
  panic("called leaf() on Index data");
}
Index& Data::index() {
  if (auto* i = std::get_if<Index>(&v)) return *i;
  panic("called index() on Leaf data");
}
const Index& Data::index() const {
  if (auto* i = std::get_if<Index>(&v)) return *i;
  panic("called index() on Leaf data");
}

std::string Data::debug() const {
  if (const auto* l = std::get_if<Leaf>(&v)) {
    return fmt::format("Leaf(Leaf {{ keys: {}, values: {} }})", debug_ivecs(l->keys),
                       debug_ivecs(l->values));
  }
  const auto& i = std::get<Index>(v);
  return fmt::format("Index(Index {{ keys: {}, pointers: [{}] }})", debug_ivecs(i.keys),
                     fmt::join(i.pointers, ", "));
}

// ---- Node ----

std::string Node::debug() const {
  return fmt::format(
      "Node {{ prefix_len: {}, next: {}, merging_child: {}, merging: {}, lo: {}, hi: {}, "
      "data: {} }}",
      prefix_len, debug_page_id(next), debug_page_id(merging_child), merging, lo, hi,
      data.debug());
}

// The prefix is read from lo, which therefore must be at least prefix_len bytes long.
Bytes Node::prefix() const {
  if (lo.size() < prefix_len) {
    panic("assertion failed: self.lo.len() >= self.prefix_len as usize");
  }
  return lo.bytes().first(prefix_len);
}

// A merged node takes no further deltas; deltas after the merge cap panic here.
void Node::apply(const Link& link) {
  if (merging) panic("somehow a link was applied to a node after it was merged");

  switch (link.kind()) {
    case Link::Kind::Set: {
      const auto& set = std::get<Link::Set>(link.v);
      // The key of a Set is already prefix-encoded, so it is compared with hi minus its prefix;
      // only the upper bound is checked here.
      if (!hi.empty()) {
        if (hi.size() < prefix_len) {
          panic("assertion failed: self.hi.len() >= self.prefix_len as usize");
        }
        if (!(compare_bytes(set.key.bytes(), hi.bytes().subspan(prefix_len)) < 0)) {
          panic("assertion failed: *key < self.hi[self.prefix_len as usize..]");
        }
      }
      auto* leaf = std::get_if<Leaf>(&data.v);
      if (leaf == nullptr) panic("tried to Set a value to an index");
      // Keys and values share one position, so both vectors are inserted at the same place; an
      // existing key only has its value replaced.
      auto [found, pos] = search(leaf->keys, set.key.bytes());
      if (found) {
        leaf->values[pos] = set.value;
      } else {
        leaf->keys.insert(leaf->keys.begin() + static_cast<std::ptrdiff_t>(pos), set.key);
        leaf->values.insert(leaf->values.begin() + static_cast<std::ptrdiff_t>(pos), set.value);
      }
      return;
    }
    case Link::Kind::Del: {
      const auto& del = std::get<Link::Del>(link.v);
      auto* leaf = std::get_if<Leaf>(&data.v);
      if (leaf == nullptr) panic("tried to attach a Del to an Index chain");
      // Deleting a key the leaf lacks changes nothing.
      auto [found, pos] = search(leaf->keys, del.key.bytes());
      if (found) {
        leaf->keys.erase(leaf->keys.begin() + static_cast<std::ptrdiff_t>(pos));
        leaf->values.erase(leaf->values.begin() + static_cast<std::ptrdiff_t>(pos));
      }
      return;
    }
    case Link::Kind::ParentMergeIntention: {
      PageId child = std::get<Link::ParentMergeIntention>(link.v).child;
      // A node merges at most one child at a time; the intention stays until a confirmation clears
      // it.
      if (merging_child != 0) {
        panic("trying to merge {} into node {} which is already merging another child",
              link.debug(), debug());
      }
      if (child == 0) panic("assertion failed: merging child page id is non-zero");
      merging_child = child;
      return;
    }
    case Link::Kind::ParentMergeConfirm: {
      if (merging_child == 0) panic("assertion failed: self.merging_child.is_some()");
      // Removing the child's pointer and its separator together leaves the key range to the child
      // on its left, since index_next_node picks the greatest separator not above a key.
      PageId child = std::exchange(merging_child, 0);
      auto* index = std::get_if<Index>(&data.v);
      if (index == nullptr) panic("parent_merge_confirm called on leaf data");
      auto it = std::find(index->pointers.begin(), index->pointers.end(), child);
      if (it == index->pointers.end()) {
        panic("parent_merge_confirm: merging child {} is not a child of {}", child, debug());
      }
      auto pos = it - index->pointers.begin();
      index->pointers.erase(it);
      index->keys.erase(index->keys.begin() + pos);
      return;
    }
    case Link::Kind::ChildMergeCap:
      // After the cap, any further apply panics, and apply_stored refuses further deltas.
      merging = true;
      return;
  }
}

namespace {

// The order of the whole key prefix + stored against the whole key `bound`.
std::strong_ordering compare_whole(Bytes prefix, Bytes stored, Bytes bound) {
  // Compares prefix followed by stored with bound without joining them; e.g. prefix "ab", stored
  // "c", bound "abd": prefixes match, then "c" against "d" gives less. Bound "a" against prefix
  // "ab" gives greater.
  const std::size_t shared = std::min(prefix.size(), bound.size());
  if (auto c = compare_bytes(prefix, bound.first(shared)); c != 0) return c;
  if (bound.size() < prefix.size()) return std::strong_ordering::greater;  // the bound is a proper prefix
  return compare_bytes(stored, bound.subspan(prefix.size()));
}

// Logs why the node was refused, for debugging, and returns a corruption error.
Result<void> refuse(const Node& node, std::string_view why) {
  VOSK_LOG(Debug, "vosk::node", "refusing a stored node: {}: {}", why, node.debug());
  return unexpected(Error::corruption());
}

}  // namespace

// Checks in order the prefix, the bounds, the key order and range, then the leaf or index specific
// rules; the first failure is returned.
Result<void> Node::check_stored() const {
  // Every operation that makes bounds computes the prefix from them; keys of any other
  // prefix could fall outside the node, and splits and merges re-encode from it.
  if (prefix_len != prefix_len_for_bounds(lo.bytes(), hi.bytes())) return refuse(*this, "a prefix its bounds do not share");
  if (!hi.empty()) {
    if (compare_bytes(lo.bytes(), hi.bytes()) >= 0) return refuse(*this, "lo not below hi");
    // A node with an upper bound must have a right sibling.
    if (next == 0) return refuse(*this, "an upper bound without a right sibling");
  }
  const Bytes p = lo.bytes().first(prefix_len);
  const std::vector<IVec>& ks = data.keys();
  // Strict order also rejects duplicate keys.
  for (std::size_t i = 1; i < ks.size(); ++i) {
    if (compare_bytes(ks[i - 1].bytes(), ks[i].bytes()) >= 0) return refuse(*this, "keys out of order");
  }
  // Keys are sorted, so checking the first against lo and the last against hi covers all of them.
  if (!ks.empty()) {
    if (compare_whole(p, ks.front().bytes(), lo.bytes()) < 0) return refuse(*this, "a key below lo");
    if (!hi.empty() && compare_whole(p, ks.back().bytes(), hi.bytes()) >= 0) return refuse(*this, "a key at or above hi");
  }
  if (const auto* leaf = std::get_if<Leaf>(&data.v)) {
    if (leaf->values.size() != leaf->keys.size()) return refuse(*this, "not one value per key");
    if (merging_child != 0) return refuse(*this, "a leaf merging a child");
    return {};
  }
  const auto& index = std::get<Index>(data.v);
  if (index.pointers.size() != index.keys.size()) return refuse(*this, "not one child per key");
  // The first separator must be lo's suffix, so every key in the node's range reaches a child in
  // index_next_node instead of panicking there.
  if (index.keys.empty() || !bytes_equal(index.keys.front().bytes(), lo.bytes().subspan(prefix_len))) {
    return refuse(*this, "an index node whose first key is not lo");
  }
  for (PageId child : index.pointers) {
    // Reserved page ids can never be children.
    if (child == META_PID || child == COUNTER_PID || child == BATCH_MANIFEST_PID) {
      return refuse(*this, "a child that is no tree page");
    }
  }
  if (merging_child != 0) {
    auto at = std::find(index.pointers.begin(), index.pointers.end(), merging_child);
    // The merging child must be present and not first, as ParentMergeConfirm hands its range to
    // the child on its left.
    if (at == index.pointers.end() || at == index.pointers.begin()) return refuse(*this, "a merging child it cannot merge");
  }
  return {};
}

// Checks each delta for the conditions that would make apply panic, so a stored delta chain that
// breaks them yields a corruption error instead.
Result<void> Node::apply_stored(const Link& link) {
  if (merging) return refuse(*this, "a delta after the merge cap");
  const auto* leaf = std::get_if<Leaf>(&data.v);
  const auto* index = std::get_if<Index>(&data.v);
  switch (link.kind()) {
    case Link::Kind::Set: {
      const Bytes key = std::get<Link::Set>(link.v).key.bytes();
      if (leaf == nullptr) return refuse(*this, "a Set on an index node");
      // Unlike apply, the Set key is checked against both bounds as a whole key.
      if (compare_whole(lo.bytes().first(prefix_len), key, lo.bytes()) < 0 ||
          (!hi.empty() && compare_whole(lo.bytes().first(prefix_len), key, hi.bytes()) >= 0)) {
        return refuse(*this, "a Set outside the node's bounds");
      }
      break;
    }
    // A Del needs no bound check; an absent key is simply not found.
    case Link::Kind::Del:
      if (leaf == nullptr) return refuse(*this, "a Del on an index node");
      break;
    case Link::Kind::ParentMergeIntention: {
      const PageId child = std::get<Link::ParentMergeIntention>(link.v).child;
      if (index == nullptr || merging_child != 0) return refuse(*this, "a merge intention it cannot take");
      auto at = std::find(index->pointers.begin(), index->pointers.end(), child);
      if (at == index->pointers.end() || at == index->pointers.begin()) {
        return refuse(*this, "a merge intention for no mergeable child");
      }
      break;
    }
    // ParentMergeConfirm needs a pending intention on an index node.
    case Link::Kind::ParentMergeConfirm:
      // check_stored and the intention above make the merging child a non-first child.
      if (index == nullptr || merging_child == 0) return refuse(*this, "a merge confirmation without an intention");
      break;
    // A cap is accepted on any node not yet merged; the check above already refused merged nodes.
    case Link::Kind::ChildMergeCap:
      break;
  }
  apply(link);
  return {};
}

// The key must lie in lo up to hi, hi excluded, and be at least as long as the prefix; e.g.
// prefix_len 2 and key "abx" give the stored form "x".
Bytes Node::prefix_encode(Bytes key) const {
  if (!(compare_bytes(lo.bytes(), key) <= 0)) panic("assertion failed: *self.lo <= *key");
  if (!hi.empty() && !(compare_bytes(hi.bytes(), key) > 0)) {
    panic("assertion failed: *self.hi > *key");
  }
  if (key.size() < prefix_len) {
    panic("a key of {} bytes is shorter than the node's prefix of {}", key.size(), prefix_len);
  }
  return key.subspan(prefix_len);
}

IVec Node::prefix_decode(Bytes stored_key) const {
  // The qualified name calls the namespace-level prefix_decode, not this member.
  return ::vosk::prefix_decode(prefix(), stored_key);
}

// Returns the position and page of the child whose separator is the greatest one not above the
// key's suffix; e.g. separators ["", "m"]: "k" gives 0, "m" gives 1.
std::pair<std::size_t, PageId> Node::index_next_node(Bytes key) const {
  const auto* index = std::get_if<Index>(&data.v);
  if (index == nullptr) panic("index_next_node called on leaf");
  if (key.size() < prefix_len) {
    panic("a key of {} bytes is shorter than the index node's prefix of {}", key.size(), prefix_len);
  }
  Bytes suffix = key.subspan(prefix_len);
  if (index->keys.empty() || compare_bytes(suffix, index->keys.front().bytes()) < 0) {
    panic("failed to traverse index");
  }
  auto [found, pos] = search(index->keys, suffix);
  std::size_t i = found ? pos : pos - 1;  // pos >= 1: the suffix is not below keys[0]
  return {i, index->pointers[i]};
}

// Inserts the separator and the new child at the same position, keeping keys and pointers aligned;
// returns false, leaving the node unchanged, when that separator is already present.
bool Node::parent_split(Bytes split_point, PageId to) {
  auto* index = std::get_if<Index>(&data.v);
  if (index == nullptr) panic("tried to attach a ParentSplit to a Leaf chain");
  if (split_point.size() < prefix_len) {
    panic("a split point of {} bytes is shorter than the parent's prefix of {}", split_point.size(), prefix_len);
  }
  Bytes encoded = split_point.subspan(prefix_len);
  auto [found, pos] = search(index->keys, encoded);
  if (found) {
    VOSK_LOG(Debug, "vosk::node",
             "parent_split skipped because parent already contains child at split point due "
             "to deep race");
    return false;
  }
  index->keys.insert(index->keys.begin() + static_cast<std::ptrdiff_t>(pos), IVec(encoded));
  index->pointers.insert(index->pointers.begin() + static_cast<std::ptrdiff_t>(pos), to);
  return true;
}

}  // namespace vosk
