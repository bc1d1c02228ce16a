// Iter: ascending iteration over a tree's keys between two bounds.
//
// Each `next` returns the entry after the last one returned. The iterator keeps a private
// copy of the leaf it last read, so consecutive calls on one leaf need no descent; it
// descends again (which also does the tree's upkeep) whenever that copy does not cover the
// position any more. A copy may be older than the tree: keys added to that leaf after the
// copy was taken are not seen while it is used, keys removed from it may still come back.
//
// `lo` only moves forward: to "excluded k" at each key k returned and to "included h" at
// the upper bound h of each leaf left behind. A call that ran past the upper bound leaves
// the iterator there, so later calls return none again.
//
// Threads: one caller at a time; each call pins its own epoch guard.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/src/error.h"
#include "engine/src/ivec.h"
#include "engine/src/node.h"
#include "engine/src/tree.h"

namespace vosk {

// A range bound: included key, excluded key, or unbounded.
struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  IVec key;
  static Bound included(IVec k) { return Bound{Kind::Included, std::move(k)}; }
  static Bound excluded(IVec k) { return Bound{Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return Bound{}; }
  bool bounded() const noexcept { return kind != Kind::Unbounded; }
  // Included([1, 2]), Excluded([]) or Unbounded.
  std::string debug() const;
};

// The excluded upper bound of all keys that start with `prefix` (non-empty, last byte
// below 0xff): the prefix with its last byte increased by one.
IVec prefix_upper_bound(Bytes prefix);

class Iter {
 public:
  Iter(Tree tree, Bound lo, Bound hi) : hi_(std::move(hi)), lo_(std::move(lo)), tree_(std::move(tree)) {}

  // None when the range is exhausted; otherwise an error of the descent (the position is
  // kept) or the next (key, value), the key whole.
  std::optional<Result<std::pair<IVec, IVec>>> next();

 private:
  Bound hi_;
  Bound lo_;
  std::optional<std::pair<PageId, Node>> cached_node_;
  Tree tree_;
  bool going_forward_ = true;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Bound);
