// Tree: the handle of one B-link tree of an open database, its views of node pages and its
// lock-free structural maintenance.
//
// A tree's nodes live in pages of the page cache. Every operation starts with a descent
// (`view_for_key`) from the root to the leaf whose range holds a key. The descent takes no
// lock: it reads pages under the caller's epoch guard, moves right along `next` when a
// concurrent split moved keys away, restarts from the root when it lands on a node that no
// longer fits, and on its way does the tree's upkeep: it splits nodes over the split
// threshold, finishes splits another thread left half done (the separator in the parent,
// or a new root), announces merges of nodes under the merge threshold and finishes merges
// under way. Every change is one compare-and-swap of a whole page or one linked fragment.
//
// Split: the right half goes to a new page nobody reaches yet; the node's page is replaced
// by the left half pointing at it (now reachable by moving right); the separator goes into
// the parent, or a new root is grown above both halves.
// Merge: the parent announces the child (ParentMergeIntention); the child is capped
// (ChildMergeCap) and takes no more changes; its left sibling is replaced by a node holding
// both ranges; the parent drops the child (ParentMergeConfirm) only once the child's whole
// range is seen to lie to its left: in the left sibling, or in the left sibling and the
// right siblings it links to (it may have been split again since it absorbed the child);
// then the child's page is freed.
//
// A Tree is a shared handle; when its last copy goes the log is flushed until a flush makes
// nothing more stable. Log target `vosk::tree`.
//
// Threads: any number of threads may use copies of a Tree at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/arc.h"
#include "engine/src/context.h"
#include "engine/src/debug_format.h"
#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/page_cache.h"

namespace vosk {

// Node thresholds of the descent.
inline constexpr std::size_t kLeafSplitAbove = 16;
inline constexpr std::size_t kIndexSplitAbove = 256;
inline constexpr std::size_t kLeafMergeBelow = 4;
inline constexpr std::size_t kIndexMergeBelow = 64;
// Steps of one descent before it gives up with Corruption: a tree whose nodes do not lead
// to the key is damaged.
inline constexpr std::uint64_t kDescentBudget = 1'000'000;
// Times in a row a descent may find the same page missing before the tree counts as
// damaged (a page freed under a reader is missing once; a fresh path no longer leads to it).
inline constexpr std::uint64_t kMissingPageLimit = 64;
// Rounds `view_for_pid` spends helping the merge a page announces before it gives up with
// an error: a merge that cannot be finished (its left sibling is gone or does not cover
// the child) would otherwise keep every reader of the page busy for ever.
inline constexpr std::uint64_t kMergeHelpBudget = 10'000;
// The root id of a tree that no longer exists.
inline constexpr PageId kDroppedTreeRoot = ~PageId{0};

// The page view of a page that holds a node.
struct TreeNodeView {
  PageView view;
  const Node& node() const { return view.update()->as_node(); }
  std::string debug() const { return fmt::format("NodeView({})", view.debug()); }
};

// A tree's hold on one node page: valid while the guard it was read under lives.
struct View {
  TreeNodeView node_view;
  PageId pid = 0;
  std::uint64_t size = 0;  // bytes the page occupies in the log
  const Node& node() const { return node_view.node(); }
  const Node* operator->() const { return &node_view.node(); }
  std::string debug() const {
    return fmt::format("View {{ node_view: {}, pid: {}, size: {} }}", node_view.debug(), pid, size);
  }
};

struct TreeState {
  TreeState(IVec n, Context c, PageId r) : name(std::move(n)), context(std::move(c)), root(r) {}
  TreeState(const TreeState&) = delete;
  TreeState& operator=(const TreeState&) = delete;
  // Flushes the log until a flush makes nothing more stable (an error is logged).
  ~TreeState();

  IVec name;
  Context context;
  std::atomic<PageId> root;
};

class Tree {
 public:
  Tree(IVec name, Context context, PageId root) : s_(Arc<TreeState>::make(std::move(name), std::move(context), root)) {}

  const IVec& name() const noexcept { return s_->name; }
  const Context& context() const noexcept { return s_->context; }
  PageCache& pagecache() const noexcept { return *s_->context.pagecache; }
  PageId root_id() const noexcept { return s_->root.load(std::memory_order_acquire); }
  // Test hook for the dropped-tree case: sets the root id.
  void set_root_id(PageId root) const noexcept { s_->root.store(root, std::memory_order_release); }
  bool same_tree(const Tree& o) const noexcept { return s_.ptr_eq(o.s_); }

  // The page's view, none when the page does not exist. A merge the page announces is
  // finished first, so the view never shows a merging child; one that cannot be finished
  // within kMergeHelpBudget rounds is a ReportableBug error.
  Result<std::optional<View>> view_for_pid(PageId pid, const epoch::Guard& guard) const;
  // The view of the leaf whose range holds `key`. CollectionNotFound for a dropped tree;
  // Corruption when the tree leads to a page it does not have, to a node that does not start
  // where the node leading to it says (the root at the empty key, a child at its separator,
  // a right sibling at the hi of its left neighbour), or nowhere within kDescentBudget steps.
  // With `right_of_parent`: set to the right sibling of the last index node the descent
  // passed (the leaf's parent, as far as the descent saw), 0 when there is none or the
  // leaf is the root: where a reader about to walk the leaves to the right finds the index
  // nodes naming the leaves after those of the parent. A hint, read under `guard`: any
  // change of the tree may move it.
  Result<View> view_for_key(Bytes key, const epoch::Guard& guard, PageId* right_of_parent = nullptr) const;

  // Splits `node` (read under `guard`) in two. A lost swap is no error.
  Result<void> split_node(const View& node, const std::optional<View>& parent, PageId root,
                          const epoch::Guard& guard) const;
  // Grows a new root over `from` and `to` split at `at`; false when the root changed first.
  Result<bool> root_hoist(PageId from, PageId to, IVec at, const epoch::Guard& guard) const;
  // Finishes the merge of `child` announced by `parent`. Corruption when the pages do not
  // form a tree there: the left sibling found is of the other kind or does not end where the
  // child starts, the merges to finish first lead back to `parent`, or the capped child
  // changed (it was absorbed as another merge's left sibling too).
  Result<void> merge_node(const View& parent, PageId child, const epoch::Guard& guard) const;

  // "Tree: \n\tPageCache { .. }\n\tlevel 0:\n\t\t3: Node { .. }\n..."
  std::string debug() const;

 private:
  Arc<TreeState> s_;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Tree);
