#include "engine/src/iter.h"

#include <algorithm>
#include <vector>

#include "engine/src/epoch.h"
#include "engine/src/panic.h"
#include "engine/src/prefix.h"

namespace vosk {
namespace {

constexpr std::uint64_t kPassLimit = 1'000'000;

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

std::optional<Result<std::pair<IVec, IVec>>> Iter::next() {
  using Out = std::optional<Result<std::pair<IVec, IVec>>>;
  epoch::Guard guard;
  auto cached = std::exchange(cached_node_, std::nullopt);
  PageId pid = 0;
  Node node;
  auto descend = [&](Bytes key) -> std::optional<Error> {
    auto v = tree_.view_for_key(key, guard);
    if (!v) return std::move(v).error();
    pid = v->pid;
    node = v->node();
    return std::nullopt;
  };
  auto lo_key = [&]() -> Bytes { return lo_.bounded() ? lo_.key.bytes() : Bytes(); };

  if (going_forward_ && cached) {
    pid = cached->first;
    node = std::move(cached->second);
  } else if (auto e = descend(lo_key())) {
    return Out(unexpected(std::move(*e)));
  }

  for (std::uint64_t pass = 1;; ++pass) {
    if (pass > 1 && pass - 1 >= kPassLimit) {
      panic("fucked up tree traversal next({:?}) on {:?}", lo_, tree_);
    }
    if (lo_.bounded() && hi_.bounded() && cmp(lo_.key.bytes(), hi_.key.bytes()) > 0) return std::nullopt;

    // The node must hold keys after the position. For an excluded bound k a node ending
    // at k holds none, so it counts as not covering (it would end the walk at k again).
    // An unbounded position lies before every node's upper bound.
    bool covers = node.hi.empty() || !lo_.bounded();
    if (!covers && lo_.bounded()) covers = cmp(node.hi.bytes(), lo_.key.bytes()) > 0;
    if (!covers) {
      if (auto e = descend(lo_key())) return Out(unexpected(std::move(*e)));
      continue;
    }
    bool starts = lo_.bounded() ? cmp(node.lo.bytes(), lo_.key.bytes()) <= 0 : node.lo.empty();
    if (!starts) {
      IVec pred = predecessor(node.lo);
      if (auto e = descend(pred.bytes())) return Out(unexpected(std::move(*e)));
      continue;
    }
    if (node.data.is_index()) panic("assertion failed: !self.data.is_index()");
    Bytes search = node.lo.bytes();
    if (lo_.bounded() && cmp(lo_.key.bytes(), search) > 0) search = lo_.key.bytes();
    const Bytes stored = node.prefix_encode(search);
    const Leaf& leaf = node.data.leaf();
    auto it = std::lower_bound(leaf.keys.begin(), leaf.keys.end(), stored,
                               [](const IVec& a, Bytes b) { return compare_bytes(a.bytes(), b) < 0; });
    std::size_t pos = static_cast<std::size_t>(it - leaf.keys.begin());
    if (lo_.kind == Bound::Kind::Excluded) {
      while (pos < leaf.keys.size() && node.prefix_decode(leaf.keys[pos].bytes()) == lo_.key) ++pos;
    }
    if (pos < leaf.keys.size()) {
      IVec key = node.prefix_decode(leaf.keys[pos].bytes());
      IVec value = leaf.values[pos];
      lo_ = Bound::excluded(key);
      cached_node_.emplace(pid, std::move(node));
      going_forward_ = true;
      if (hi_.kind == Bound::Kind::Included && cmp(key.bytes(), hi_.key.bytes()) > 0) return std::nullopt;
      if (hi_.kind == Bound::Kind::Excluded && cmp(key.bytes(), hi_.key.bytes()) >= 0) return std::nullopt;
      return Out(std::pair<IVec, IVec>(std::move(key), std::move(value)));
    }
    if (node.hi.empty()) return std::nullopt;
    lo_ = Bound::included(node.hi);
  }
}

}  // namespace vosk
