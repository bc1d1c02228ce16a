// Iter: ascending iteration over a tree's keys between two bounds.
//
// Each `next` returns the entry after the last one returned. The iterator keeps a private
// copy of what it needs of the leaf it last read (its bounds, its right sibling, its whole
// keys from the position on, in one shared buffer, and its values, which share their
// buffers with the page's node) and a cursor into it, so consecutive calls on one leaf read
// no page and search nothing. A copy may be older than the tree: keys added to that leaf
// after the copy was taken are not seen while it is used, keys removed from it may still
// come back.
//
// When the copy runs out the iterator goes on in the right sibling, read straight from its
// page when the leaf's page is unchanged since the copy was taken (so its `next` is still
// its right sibling) and the sibling is a leaf whose range holds the position; otherwise it
// descends again from the root (which also does the tree's upkeep). The same checks of a
// node's `lo` and `hi` against the position apply to every node it starts to read. Siblings
// read back from the log share one read-ahead window of the log (log_read.h; at most
// ReadAhead::kWindow bytes, held from the first cold read that fills it for the iterator's
// life). The first right sibling found paged out starts a LeafPrefetch (prefetch.h) over
// the index nodes right of the leaf's parent: jobs on the io pool read the leaves ahead of
// the iterator back, at most LeafPrefetch::kWindow bytes of log ahead of the leaf it last
// moved to; they follow as it moves right, rest while it is not called, and stop when it
// is destroyed.
//
// `lo` only moves forward: to "excluded k" at each key k returned and to "included h" at
// the upper bound h of each leaf left behind. A call that ran past the upper bound leaves
// the iterator there, so later calls return none again.
//
// Keys and values returned are independent of the iterator: they stay valid after the
// iterator, its leaf copy and the page they came from are gone.
//
// Threads: one caller at a time; each call that reads a page pins its own epoch guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ivec.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/log_read.h"
#include "engine/src/prefetch.h"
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

  // The read-ahead this iterator started, if it started one. For tests.
  const LeafPrefetch* prefetch_for_test() const noexcept { return prefetch_.get(); }

 private:
  using Step = std::optional<Result<std::pair<IVec, IVec>>>;

  // A shared buffer with references to it counted ahead: `owed` holders were added to its
  // count for strings still to be handed out; each string handed out adopts one, and those
  // never handed out are given back when the buffer is let go (reset, replaced, moved over
  // or destroyed).
  struct Lent {
    ArcBytes buf;
    std::size_t owed = 0;
    Lent() = default;
    Lent(Lent&& o) noexcept : buf(std::move(o.buf)), owed(std::exchange(o.owed, 0)) {}
    Lent& operator=(Lent&& o) noexcept {
      if (this != &o) {
        reset();
        buf = std::move(o.buf);
        owed = std::exchange(o.owed, 0);
      }
      return *this;
    }
    ~Lent() { reset(); }
    void reset() noexcept {
      if (owed != 0) buf.give_back(std::exchange(owed, 0));
      buf.reset();
    }
    // Holds `b` with `n` references counted ahead.
    void set(ArcBytes b, std::size_t n) noexcept {
      reset();
      buf = std::move(b);
      buf.add_holders(n);
      owed = n;
    }
    // A Subslice of the buffer, adopting a reference counted ahead while there is one.
    IVec hand_out(std::uint64_t offset, std::uint64_t len) {
      if (owed == 0) return IVec::subslice(buf, offset, len);
      --owed;
      return IVec::subslice_adopted(buf, offset, len);
    }
  };

  // The iterator's copy of a leaf from entry `first` of the node on: entry i of the copy
  // is entry first + i of the node.
  struct LeafCopy {
    bool valid = false;
    PageId pid = 0;
    std::uint64_t ts = 0;  // the page's version when the copy was taken
    PageId next = 0;
    IVec hi;
    // The whole keys back to back; `shared` holds them when one is longer than the inline
    // limit (a returned key is then a Subslice of it, one reference counted ahead for each
    // such key), else `scratch` does.
    Lent shared;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint32_t> key_end;  // end of key i within the buffer
    // The values: when all of them that are not inline are cut from one shared buffer (as
    // a node read from the log has them), that buffer and where each lies in it, and the
    // inline ones in `values`; otherwise all of them in `values`. Moved out as they are
    // returned. The buffer has a reference counted ahead for each value cut from it.
    Lent value_buffer;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> value_at;
    std::vector<IVec> values;
    std::size_t cursor = 0;              // the next entry to return
    // Every key of the leaf lies below the iterator's upper bound.
    bool below_hi = false;

    std::size_t size() const noexcept { return key_end.size(); }
    const std::uint8_t* base() const noexcept { return shared.buf ? shared.buf.data() : scratch.data(); }
    Bytes key_bytes(std::size_t i) const noexcept {
      std::uint32_t begin = i == 0 ? 0 : key_end[i - 1];
      return Bytes(base() + begin, key_end[i] - begin);
    }
    IVec key(std::size_t i) const;
    // key(i) to hand out: a long one adopts a reference counted ahead.
    IVec take_key(std::size_t i);
    IVec take_value(std::size_t i);
  };

  // Copies the leaf `node` of page `pid` (read at version `ts` under `guard`) from entry
  // `first` on.
  void take_leaf(PageId pid, std::uint64_t ts, const Node& node, std::size_t first, const epoch::Guard& guard);
  // Returns the entry at the copy's cursor and moves past it (the upper bound tested).
  Step emit();
  // Drops the copy, first setting `lo` to the last key returned from it.
  void drop_leaf();

  Bound hi_;
  Bound lo_;  // while the copy is valid: excluded(the key before its cursor)
  LeafCopy leaf_;
  Tree tree_;
  bool going_forward_ = true;
  // For the right siblings read from their pages: leaves written one after the other lie
  // close together in the log, and a scan reads them in that order.
  ReadAhead ahead_;
  // The index node right of the parent of the leaf the last descent reached (0: none).
  PageId right_of_parent_ = 0;
  // Made at the first right sibling found paged out; destroyed before `tree_`.
  std::unique_ptr<LeafPrefetch> prefetch_;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Bound);
