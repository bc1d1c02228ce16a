#include "engine/src/iter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/src/panic.h"
#include "engine/src/epoch.h"
#include "engine/src/log.h"
#include "engine/src/prefix.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::tree";
constexpr std::uint64_t kPassLimit = 1'000'000;
// The place of a value kept inline in the leaf copy's `values`.
constexpr std::uint64_t kInlineValue = ~std::uint64_t{0};

int cmp(Bytes a, Bytes b) {
  auto c = compare_bytes(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A key below `lo` (non-empty) and above every shorter key below it.
IVec predecessor(const IVec& lo) {
  std::vector<std::uint8_t> k(lo.bytes().begin(), lo.bytes().end());
  if (k.back() == 0) {
    k.pop_back();
  } else {
    k.back() -= 1;
    k.insert(k.end(), {0xff, 0xff, 0xff, 0xff});
  }
  return IVec(Bytes(k.data(), k.size()));
}

// Whether `key` lies beyond the upper bound `hi`.
bool past(const Bound& hi, Bytes key) {
  switch (hi.kind) {
    case Bound::Kind::Included: return cmp(key, hi.key.bytes()) > 0;
    case Bound::Kind::Excluded: return cmp(key, hi.key.bytes()) >= 0;
    case Bound::Kind::Unbounded: break;
  }
  return false;
}

}  // namespace

std::string Bound::debug() const {
  switch (kind) {
    case Kind::Included: return "Included(" + debug_bytes(key.bytes()) + ")";
    case Kind::Excluded: return "Excluded(" + debug_bytes(key.bytes()) + ")";
    case Kind::Unbounded: break;
  }
  return "Unbounded";
}

IVec prefix_upper_bound(Bytes prefix) {
  std::vector<std::uint8_t> k(prefix.begin(), prefix.end());
  if (k.empty() || k.back() == 0xff) panic("no upper bound for prefix {}", debug_bytes(prefix));
  k.back() += 1;
  return IVec(Bytes(k.data(), k.size()));
}

IVec Iter::LeafCopy::key(std::size_t i) const {
  const Bytes k = key_bytes(i);
  if (k.size() <= IVec::kInlineCapacity) return IVec(k);
  return IVec::subslice(shared.buf, static_cast<std::uint64_t>(k.data() - shared.buf.data()), k.size());
}

IVec Iter::LeafCopy::take_key(std::size_t i) {
  const Bytes k = key_bytes(i);
  if (k.size() <= IVec::kInlineCapacity) return IVec(k);
  return shared.hand_out(static_cast<std::uint64_t>(k.data() - shared.buf.data()), k.size());
}

IVec Iter::LeafCopy::take_value(std::size_t i) {
  if (!value_buffer.buf || value_at[i].first == kInlineValue) return std::move(values[i]);
  return value_buffer.hand_out(value_at[i].first, value_at[i].second);
}

void Iter::take_leaf(PageId pid, std::uint64_t ts, const Node& node, std::size_t first,
                     const epoch::Guard& guard) {
  const Leaf& l = node.data.leaf();
  // The right sibling is most likely read next: its page object is asked for now, and the
  // lists of its node once the copy is made, so that those reads overlap with this work.
  const Page* sibling = nullptr;
  if (node.next != 0) {
    sibling = tree_.pagecache().table.entry(node.next).load(guard).with_tag(0).as_raw();
    if (sibling != nullptr) {
      __builtin_prefetch(sibling);
      __builtin_prefetch(reinterpret_cast<const char*>(sibling) + 64);
      __builtin_prefetch(reinterpret_cast<const char*>(sibling) + 128);
    }
  }
  const Bytes prefix = node.prefix();
  LeafCopy& c = leaf_;
  c.pid = pid;
  c.ts = ts;
  c.next = node.next;
  c.hi = node.hi;
  c.cursor = 0;
  c.key_end.clear();
  // The entries are read right below and their values handed out next: ask for all of
  // their bytes at once, so that the memory reads overlap instead of coming one by one.
  for (std::size_t i = first; i < l.keys.size(); ++i) {
    __builtin_prefetch(l.keys[i].data());
    __builtin_prefetch(l.values[i].data());
  }
  std::size_t total = 0;
  std::size_t long_keys = 0;
  for (std::size_t i = first; i < l.keys.size(); ++i) {
    const std::size_t len = prefix.size() + l.keys[i].size();
    total += len;
    c.key_end.push_back(total);
    long_keys += len > IVec::kInlineCapacity ? 1 : 0;
  }
  auto fill = [&](std::uint8_t* out) {
    for (std::size_t i = first; i < l.keys.size(); ++i) {
      if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
      out += prefix.size();
      const Bytes k = l.keys[i].bytes();
      if (!k.empty()) std::memcpy(out, k.data(), k.size());
      out += k.size();
    }
  };
  if (long_keys != 0) {
    c.shared.set(ArcBytes::build(total, fill), long_keys);
  } else {
    c.shared.reset();
    c.scratch.resize(total);
    fill(c.scratch.data());
  }
  c.values.clear();
  c.value_at.clear();
  c.value_buffer.reset();
  // One buffer behind every value that is not inline: then the values need no copies (and
  // no count changes) until they are handed out.
  const ArcBytes* one = nullptr;
  bool several = false;
  for (std::size_t i = first; i < l.values.size() && !several; ++i) {
    const ArcBytes* b = l.values[i].shared_buffer();
    if (b == nullptr) continue;
    if (one == nullptr) {
      one = b;
    } else {
      several = !b->ptr_eq(*one);
    }
  }
  if (one != nullptr && !several) {
    c.values.resize(l.values.size() - first);
    std::size_t cut = 0;
    for (std::size_t i = first; i < l.values.size(); ++i) {
      const IVec& v = l.values[i];
      if (v.is_inline()) {
        c.values[i - first] = v;
        c.value_at.emplace_back(kInlineValue, 0);
      } else {
        c.value_at.emplace_back(static_cast<std::uint64_t>(v.data() - one->data()), v.size());
        ++cut;
      }
    }
    c.value_buffer.set(*one, cut);
  } else {
    c.values.assign(l.values.begin() + static_cast<std::ptrdiff_t>(first), l.values.end());
  }
  c.below_hi = c.size() == 0 || !past(hi_, c.key_bytes(c.size() - 1));
  c.valid = true;
  if (sibling != nullptr && sibling->update && sibling->update->kind() == Update::Kind::Node) {
    const Node& s = sibling->update->as_node();
    if (s.data.is_leaf()) {
      const Leaf& sl = s.data.leaf();
      // Both lists, every cache line of them.
      for (std::size_t b = 0; b < sl.keys.size() * sizeof(IVec); b += 64) {
        __builtin_prefetch(reinterpret_cast<const char*>(sl.keys.data()) + b);
        __builtin_prefetch(reinterpret_cast<const char*>(sl.values.data()) + b);
      }
    }
    if (!sibling->cache_infos.empty()) __builtin_prefetch(sibling->cache_infos.data());
  }
}

Iter::Step Iter::emit() {
  const std::size_t i = leaf_.cursor++;
  IVec key = leaf_.take_key(i);
  if (!leaf_.below_hi && past(hi_, key.bytes())) return std::nullopt;
  return Step(std::pair<IVec, IVec>(std::move(key), leaf_.take_value(i)));
}

void Iter::drop_leaf() {
  if (!leaf_.valid) return;
  if (leaf_.cursor > 0) lo_ = Bound::excluded(leaf_.key(leaf_.cursor - 1));
  leaf_.valid = false;
  leaf_.shared.reset();
  leaf_.values.clear();
  leaf_.value_buffer.reset();
}

std::optional<Result<std::pair<IVec, IVec>>> Iter::next() {
  // Consecutive calls on one leaf: the copy holds the entry, no page is read.
  if (going_forward_ && leaf_.valid && leaf_.cursor < leaf_.size()) return emit();

  epoch::Guard guard;
  std::optional<View> view;
  auto lo_key = [&]() -> Bytes { return lo_.bounded() ? lo_.key.bytes() : Bytes(); };
  auto descend = [&](Bytes key) -> std::optional<Error> {
    auto v = tree_.view_for_key(key, guard, &right_of_parent_);
    if (!v) return std::move(v).error();
    view = std::move(*v);
    return std::nullopt;
  };
  // The right sibling `next` read from its page: taken when it is a leaf that still takes
  // changes (a node capped for a merge or a page freed meanwhile is left to a descent). Its
  // range is checked against the position like any other node's.
  // A leaf never announces a merge, so the page is read as it is (an index node, which
  // might, is refused).
  auto move_right = [&](PageId next) -> bool {
    if (next == 0) return false;
    PageCache& pc = tree_.pagecache();
    if (!prefetch_ && right_of_parent_ != 0) {
      const epoch::Shared<Page> page = pc.table.entry(next).load(guard).with_tag(0);
      if (!page.is_null() && !page->update) {
        std::optional<IVec> hi;
        if (hi_.bounded()) hi = hi_.key;
        // A small cache holds little ahead: what is read too far ahead would push out the
        // scan's own pages before it gets to them.
        const std::uint64_t window = std::min<std::uint64_t>(LeafPrefetch::kWindow, pc.config->cache_capacity / 4);
        prefetch_ = std::make_unique<LeafPrefetch>(pc, right_of_parent_, std::move(hi), window);
      }
    }
    if (prefetch_) prefetch_->reached(next);
    auto got = pc.get(next, guard, &ahead_);
    if (!got || !got->has_value() || !(**got).update() || (**got).update()->kind() != Update::Kind::Node) return false;
    const Node& n = (**got).update()->as_node();
    if (!n.data.is_leaf() || n.merging) return false;
    view = View{TreeNodeView{**got}, next, 0};
    return true;
  };

  if (going_forward_ && leaf_.valid) {
    // The copy is used up.
    if (leaf_.hi.empty()) {
      drop_leaf();
      return std::nullopt;
    }
    const PageId left = leaf_.pid, next = leaf_.next;
    const std::uint64_t ts = leaf_.ts;
    IVec hi = leaf_.hi;
    drop_leaf();
    lo_ = Bound::included(std::move(hi));
    if (hi_.bounded() && cmp(lo_.key.bytes(), hi_.key.bytes()) > 0) return std::nullopt;
    // The copy's `next` is the leaf's right sibling still only while the leaf's page is
    // unchanged: any change (a new version, a free, a reuse of the id) raises its ts. Then
    // the sibling cannot be freed before this guard goes.
    epoch::Shared<Page> page = tree_.pagecache().table.entry(left).load(guard).with_tag(0);
    const bool unchanged = !page.is_null() && !page->cache_infos.empty() && page->ts() == ts;
    if (!(unchanged && move_right(next))) {
      if (auto e = descend(lo_key())) return Step(unexpected(std::move(*e)));
    }
  } else if (auto e = descend(lo_key())) {
    return Step(unexpected(std::move(*e)));
  }

  // The working node was read under this guard; set when it was just left at its hi.
  bool left_at_hi = false;
  for (std::uint64_t pass = 1;; ++pass) {
    if (pass > 1 && pass - 1 >= kPassLimit) {
      // Nodes that never lead on from the position: the tree's pages do not fit together.
      VOSK_LOG(Error, kTarget, "fucked up tree traversal next({:?}) on {:?}", lo_, tree_);
      return Step(unexpected(Error::corruption()));
    }
    if (lo_.bounded() && hi_.bounded() && cmp(lo_.key.bytes(), hi_.key.bytes()) > 0) return std::nullopt;
    const Node& node = view->node();

    // The node must hold keys after the position. For an excluded bound k a node ending
    // at k holds none, so it counts as not covering (it would end the walk at k again).
    // An unbounded position lies before every node's upper bound.
    bool covers = node.hi.empty() || !lo_.bounded();
    if (!covers && lo_.bounded()) covers = cmp(node.hi.bytes(), lo_.key.bytes()) > 0;
    if (!covers) {
      if (std::exchange(left_at_hi, false) && move_right(node.next)) continue;
      if (auto e = descend(lo_key())) return Step(unexpected(std::move(*e)));
      continue;
    }
    left_at_hi = false;
    const int lo_vs_node = lo_.bounded() ? cmp(lo_.key.bytes(), node.lo.bytes()) : (node.lo.empty() ? 0 : -1);
    if (lo_vs_node < 0) {
      IVec pred = predecessor(node.lo);
      if (auto e = descend(pred.bytes())) return Step(unexpected(std::move(*e)));
      continue;
    }
    if (node.data.is_index()) panic("assertion failed: !self.data.is_index()");
    // The search key is the greater of the node's lo and the position. At the node's lo
    // (where a walk that moved right stands) every key is at or above it: no search.
    const Bytes search = lo_vs_node > 0 ? lo_.key.bytes() : node.lo.bytes();
    const Bytes stored = node.prefix_encode(search);
    const Leaf& leaf = node.data.leaf();
    std::size_t pos = 0;
    if (lo_vs_node > 0) {
      auto it = std::lower_bound(leaf.keys.begin(), leaf.keys.end(), stored,
                                 [](const IVec& a, Bytes b) { return compare_bytes(a.bytes(), b) < 0; });
      pos = static_cast<std::size_t>(it - leaf.keys.begin());
    }
    // Keys are unique and `stored` is the position's key without the node's prefix.
    if (lo_.kind == Bound::Kind::Excluded && pos < leaf.keys.size() &&
        bytes_equal(leaf.keys[pos].bytes(), stored)) {
      ++pos;
    }
    if (pos < leaf.keys.size()) {
      take_leaf(view->pid, view->node_view.view.ts(), node, pos, guard);
      going_forward_ = true;
      return emit();
    }
    if (node.hi.empty()) return std::nullopt;
    lo_ = Bound::included(node.hi);
    left_at_hi = true;
  }
}

}  // namespace vosk
