#include "engine/src/tree.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/logger.h"
#include "engine/src/prefix.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::tree";

bool below(Bytes a, Bytes b) { return compare_bytes(a, b) < 0; }

std::size_t common_prefix(Bytes a, Bytes b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t split_above(const Node& n) { return n.data.is_leaf() ? kLeafSplitAbove : kIndexSplitAbove; }
std::size_t merge_below(const Node& n) { return n.data.is_leaf() ? kLeafMergeBelow : kIndexMergeBelow; }

// Re-encodes every key of `keys` from `old_prefix` to `new_len` bytes of prefix.
void reencode(std::vector<IVec>& keys, Bytes old_prefix, std::size_t new_len) {
  for (IVec& k : keys) k = prefix_reencode(old_prefix, k.bytes(), new_len);
}

std::vector<IVec>& keys_of(Data& d) { return d.is_leaf() ? d.leaf().keys : d.index().keys; }

// Whether `node` reaches up to the child's upper bound (empty = unbounded).
bool reaches_hi(const Node& node, const Node& child) {
  if (node.hi.empty()) return true;
  if (child.hi.empty()) return false;
  return compare_bytes(child.hi.bytes(), node.hi.bytes()) <= 0;
}

// Whether the merging child's range [lo, hi) already lies to its left: the cursor starts at
// or below the child's lo, and the cursor together with the right siblings it links to
// covers the child's range without a gap. A left sibling that absorbed the child may have
// been split inside the child's old range since, so the cursor alone need not reach the
// child's hi; its right halves then hold the rest. A node's range only grows by absorbing
// its right sibling, so a chain of nodes over the child's range means the child's keys were
// taken in. A link that leads nowhere, to the child itself, or to a node that does not start
// where the previous one ends proves nothing, and the child stays.
Result<bool> absorbed_to_the_left(PageCache& pc, const Node& cursor, PageId child_pid, const Node& child,
                                  const epoch::Guard& guard) {
  if (below(child.lo.bytes(), cursor.lo.bytes())) return false;
  // Each step moves to a node whose lo is the previous node's hi and whose hi lies above its
  // lo: the hi reached only grows, so the walk ends, at the child's hi or at the first link
  // that does not continue the chain.
  const Node* node = &cursor;
  while (!reaches_hi(*node, child)) {
    if (node->next == 0 || node->next == child_pid) return false;
    auto got = pc.get(node->next, guard);
    if (!got) return unexpected(std::move(got).error());
    if (!got->has_value() || !(*got)->update() || (*got)->update()->kind() != Update::Kind::Node) return false;
    const Node& next = (**got).update()->as_node();
    if (next.data.is_leaf() != child.data.is_leaf() || compare_bytes(next.lo.bytes(), node->hi.bytes()) != 0 ||
        (!next.hi.empty() && !below(next.lo.bytes(), next.hi.bytes()))) {
      return false;
    }
    node = &next;
  }
  return true;
}

// Whether `lo` is `head` followed by `rest`.
bool starts_at(Bytes lo, Bytes head, Bytes rest) {
  return lo.size() == head.size() + rest.size() && bytes_equal(lo.first(head.size()), head) &&
         bytes_equal(lo.subspan(head.size()), rest);
}

// The parents of the merges this thread is finishing, outermost first. Finishing one merge
// can finish others first (those its child or the left sibling's pages announce), each one
// level further down; a parent met again on the way is a loop of pages that point to each
// other, not a tree.
thread_local std::vector<PageId> merges_under_way;

// Holds `parent` in merges_under_way while it lives.
class MergeUnderWay {
 public:
  explicit MergeUnderWay(PageId parent) { merges_under_way.push_back(parent); }
  MergeUnderWay(const MergeUnderWay&) = delete;
  MergeUnderWay& operator=(const MergeUnderWay&) = delete;
  ~MergeUnderWay() { merges_under_way.pop_back(); }
};

std::string opt_pid(PageId pid) { return pid == 0 ? std::string("None") : fmt::format("Some({})", pid); }

}  // namespace

TreeState::~TreeState() {
  PageCache* pc = context.pagecache.get();
  if (pc != nullptr && pc->iobufs != nullptr) {
    Log log(pc->iobufs, pc->config);
    for (;;) {
      auto r = log.flush();
      if (!r) {
        VOSK_LOG(Error, kTarget, "failed to flush data to disk: {:?}", r.error());
        break;
      }
      if (*r == 0) break;
    }
  }
}

Result<std::optional<View>> Tree::view_for_pid(PageId pid, const epoch::Guard& guard) const {
  PageCache& pc = pagecache();
  for (std::uint64_t round = 0; round < kMergeHelpBudget; ++round) {
    auto got = pc.get(pid, guard);
    if (!got) return unexpected(std::move(got).error());
    if (!got->has_value()) return std::optional<View>();
    std::uint64_t size = 0;
    for (const CacheInfo& ci : (*got)->cache_infos()) size += ci.log_size;
    View view{TreeNodeView{**got}, pid, size};
    if (!view.node_view.view.update()) panic("called as_node on non-Node: None");
    const Node& node = view.node();
    if (node.merging_child == 0) return std::optional<View>(view);
    if (auto m = merge_node(view, node.merging_child, guard); !m) return unexpected(std::move(m).error());
  }
  return unexpected(Error::reportable_bug(
      fmt::format("the merge announced by pid {} could not be completed", pid)));
}

Result<View> Tree::view_for_key(Bytes key, const epoch::Guard& guard, PageId* right_of_parent) const {
  PageCache& pc = pagecache();
  PageId root = root_id();
  PageId cursor = root;
  std::optional<View> parent;
  std::optional<View> unsplit_parent;
  bool leftmost = false;
  // The whole lower bound the cursor's node must have: want_lo followed by want_lo_rest,
  // bytes of the node that led there (read under `guard`); empty for the root.
  Bytes want_lo, want_lo_rest;
  auto restart = [&](int line) {
    VOSK_LOG(Trace, kTarget, "retrying at line {} when cursor was {}", line, cursor);
    root = root_id();
    cursor = root;
    parent.reset();
    unsplit_parent.reset();
    leftmost = false;
    want_lo = want_lo_rest = Bytes();
  };

  // A page that a freshly read path leads to again and again without existing is no race
  // with a merge or a free: the tree points to a page it does not have.
  PageId missing = 0;
  std::uint64_t misses = 0;
  for (std::uint64_t step = 0; step < kDescentBudget; ++step) {
    if (cursor == kDroppedTreeRoot) return unexpected(Error::collection_not_found(name()));
    auto got = view_for_pid(cursor, guard);
    if (!got) return unexpected(std::move(got).error());
    if (!got->has_value()) {
      misses = cursor == missing ? misses + 1 : 1;
      missing = cursor;
      if (misses >= kMissingPageLimit) {
        VOSK_LOG(Error, kTarget, "pid {} is missing from the tree, looking for key {}", cursor, debug_bytes(key));
        return unexpected(Error::corruption());
      }
      restart(1651);
      continue;
    }
    const View view = **got;
    const Node& node = view.node();
    // A node's lo never changes while its page holds it, and the page is not reused while
    // `guard` lives: the root's lo is empty, a child's lo is the separator that leads to it,
    // a right sibling's lo is the hi of the node that links to it. Only the upper bound
    // moves (a split narrows it, an absorbed right sibling widens it). A node that starts
    // elsewhere is a page of another place in the tree.
    if (!starts_at(node.lo.bytes(), want_lo, want_lo_rest)) {
      VOSK_LOG(Error, kTarget, "pid {} starts at {}, not at the {} the tree leads to, looking for key {}",
               cursor, debug_bytes(node.lo.bytes()), debug_bytes(IVec::concat(want_lo, want_lo_rest).bytes()),
               debug_bytes(key));
      return unexpected(Error::corruption());
    }
    if (node.merging_child != 0) {
      if (auto m = merge_node(view, node.merging_child, guard); !m) return unexpected(std::move(m).error());
      restart(1657);
      continue;
    }
    if (node.merging) {
      restart(1661);
      continue;
    }
    if (below(key, node.lo.bytes())) {
      restart(1670);
      continue;
    }
    if (node.data.len() > split_above(node)) {
      if (auto s = split_node(view, parent, root, guard); !s) return unexpected(std::move(s).error());
      restart(1675);
      continue;
    }
    if (!node.hi.empty() && !below(key, node.hi.bytes())) {
      if (node.next == 0) panic("if our hi bound is not Inf (inity), we should have a right sibling");
      cursor = node.next;
      want_lo = node.hi.bytes();
      want_lo_rest = Bytes();
      if (parent) {
        if (!unsplit_parent) unsplit_parent = parent;
        continue;
      }
      if (!node.lo.empty()) continue;
      if (unsplit_parent) panic("assertion failed: unsplit_parent.is_none()");
      if (view.pid != root) panic("the leftmost node of the top level is page {}, not the root {}", view.pid, root);
      auto hoisted = root_hoist(root, node.next, node.hi, guard);
      if (!hoisted) return unexpected(std::move(hoisted).error());
      if (*hoisted) {
        restart(1697);
        continue;
      }
      unsplit_parent.reset();
      continue;
    }
    if (unsplit_parent) {
      View up = *std::exchange(unsplit_parent, std::nullopt);
      Node copy = up.node();
      if (!copy.parent_split(node.lo.bytes(), cursor)) {
        restart(1713);
        continue;
      }
      auto r = pc.replace(up.pid, up.node_view.view, std::move(copy), guard);
      if (!r) return unexpected(std::move(r).error());
    }
    if (node.data.len() < merge_below(node) && parent && !leftmost) {
      const Node& pnode = parent->node();
      if (pnode.merging_child != 0) panic("assertion failed: parent.merging_child.is_none()");
      if (!pnode.merging) {
        auto l = pc.link(parent->pid, parent->node_view.view, Link::ParentMergeIntention{cursor}, guard);
        if (!l) return unexpected(std::move(l).error());
        if (l->is_installed()) {
          std::uint64_t size = 0;
          for (const CacheInfo& ci : l->view().cache_infos()) size += ci.log_size;
          View announced{TreeNodeView{l->view()}, parent->pid, size};
          if (auto m = merge_node(announced, cursor, guard); !m) return unexpected(std::move(m).error());
          restart(1751);
          continue;
        }
      }
    }
    if (node.data.is_leaf()) {
      if (right_of_parent != nullptr) *right_of_parent = parent ? parent->node().next : 0;
      return view;
    }
    auto [pos, child] = node.index_next_node(key);
    leftmost = pos == 0;
    parent = view;
    cursor = child;
    want_lo = node.prefix();
    want_lo_rest = node.data.index().keys[pos].bytes();
    unsplit_parent.reset();
  }
  VOSK_LOG(Error, kTarget, "cannot find pid {} in view_for_key, looking for key {} in tree", cursor, debug_bytes(key));
  return unexpected(Error::corruption());
}

Result<void> Tree::split_node(const View& view, const std::optional<View>& parent, PageId root,
                              const epoch::Guard& guard) const {
  VOSK_LOG(Trace, kTarget, "splitting node {}", view.pid);
  PageCache& pc = pagecache();
  const Node& orig = view.node();
  Node left = orig;
  const Bytes old_prefix = orig.prefix();
  const std::size_t n = orig.data.len();
  const std::size_t keep = n / 2 + 1;

  Node right;
  IVec split_point;
  if (left.data.is_leaf()) {
    Leaf& l = left.data.leaf();
    Leaf r;
    r.keys.assign(l.keys.begin() + static_cast<std::ptrdiff_t>(keep), l.keys.end());
    r.values.assign(l.values.begin() + static_cast<std::ptrdiff_t>(keep), l.values.end());
    l.keys.resize(keep);
    l.values.resize(keep);
    const Bytes last = l.keys.back().bytes();
    const Bytes first = r.keys.front().bytes();
    std::size_t c = common_prefix(last, first);
    split_point = IVec::concat(old_prefix, first.first(std::min(c + 1, first.size())));
    right.data = Data(std::move(r));
  } else {
    Index& l = left.data.index();
    Index r;
    r.keys.assign(l.keys.begin() + static_cast<std::ptrdiff_t>(keep), l.keys.end());
    r.pointers.assign(l.pointers.begin() + static_cast<std::ptrdiff_t>(keep), l.pointers.end());
    l.keys.resize(keep);
    l.pointers.resize(keep);
    split_point = IVec::concat(old_prefix, r.keys.front().bytes());
    right.data = Data(std::move(r));
  }
  if (split_point.empty()) panic("assertion failed: !split_point.is_empty()");

  right.lo = split_point;
  right.hi = orig.hi;
  right.next = orig.next;
  right.prefix_len = prefix_len_for_bounds(right.lo.bytes(), right.hi.bytes());
  if (right.prefix_len < orig.prefix_len) {
    panic("new prefix length {} should be greater than or equal to the old prefix length {}",
          right.prefix_len, orig.prefix_len);
  }
  if (right.prefix_len != orig.prefix_len) reencode(keys_of(right.data), old_prefix, right.prefix_len);

  left.hi = split_point;
  left.prefix_len = prefix_len_for_bounds(left.lo.bytes(), left.hi.bytes());
  if (left.prefix_len != orig.prefix_len) reencode(keys_of(left.data), old_prefix, left.prefix_len);

  auto check = [](const Node& h, const char* who) {
    std::string w(who);
    if (h.lo.empty() && h.hi.empty()) panic("assertion failed: !({0}.lo.is_empty() && {0}.hi.is_empty())", w);
    if (h.lo.empty() && h.prefix_len > 0) panic("assertion failed: !({0}.lo.is_empty() && ({0}.prefix_len > 0))", w);
    if (h.lo.size() < h.prefix_len) panic("assertion failed: {}.lo.len() >= {}.prefix_len as usize", w, w);
    if (h.hi.size() < h.prefix_len) panic("assertion failed: {}.hi.len() >= {}.prefix_len as usize", w, w);
    if (!h.hi.empty() && !below(h.lo.bytes(), h.hi.bytes())) panic("{:?}", h);
  };
  check(left, "self");
  check(right, "right");

  auto alloc = pc.allocate(Update(std::move(right)), guard);
  if (!alloc) return unexpected(std::move(alloc).error());
  const PageId to = alloc->first;
  left.next = to;
  auto installed = pc.replace(view.pid, view.node_view.view, std::move(left), guard);
  if (!installed) return unexpected(std::move(installed).error());
  if (!installed->is_installed()) {
    auto f = pc.free(to, alloc->second, guard);
    if (!f) return unexpected(std::move(f).error());
    if (!f->is_installed()) panic("could not free allocated page: {}", f->debug());
    return {};
  }
  if (!parent) {
    auto h = root_hoist(root, to, split_point, guard);
    if (!h) return unexpected(std::move(h).error());
    return {};
  }
  Node pcopy = parent->node();
  if (!pcopy.parent_split(split_point.bytes(), to)) return {};
  auto r = pc.replace(parent->pid, parent->node_view.view, std::move(pcopy), guard);
  if (!r) return unexpected(std::move(r).error());
  return {};
}

Result<bool> Tree::root_hoist(PageId from, PageId to, IVec at, const epoch::Guard& guard) const {
  PageCache& pc = pagecache();
  Node root;
  Index idx;
  idx.keys.emplace_back();
  idx.keys.push_back(std::move(at));
  idx.pointers = {from, to};
  root.data = Data(std::move(idx));
  auto alloc = pc.allocate(Update(std::move(root)), guard);
  if (!alloc) return unexpected(std::move(alloc).error());
  const PageId new_root = alloc->first;
  VOSK_LOG(Debug, kTarget, "allocated pid {} in root_hoist", new_root);
  auto changed = pc.set_meta_root(name().bytes(), from, new_root, guard);
  if (!changed) return unexpected(std::move(changed).error());
  if (changed->done()) {
    VOSK_LOG(Debug, kTarget, "root hoist from {} to {} successful", from, new_root);
    PageId expected = from;
    while (!s_->root.compare_exchange_weak(expected, new_root, std::memory_order_acq_rel) && expected == from) {
    }
    return true;
  }
  VOSK_LOG(Debug, kTarget, "root hoist from {} to {} failed: {:?}", from, new_root, changed->debug());
  auto f = pc.free(new_root, alloc->second, guard);
  if (!f) return unexpected(std::move(f).error());
  if (!f->is_installed()) panic("could not free allocated page: {}", f->debug());
  return false;
}

Result<void> Tree::merge_node(const View& parent_in, PageId child_pid, const epoch::Guard& guard) const {
  VOSK_LOG(Trace, kTarget, "merging child pid {} of parent pid {}", child_pid, parent_in.pid);
  PageCache& pc = pagecache();
  if (std::find(merges_under_way.begin(), merges_under_way.end(), parent_in.pid) != merges_under_way.end()) {
    VOSK_LOG(Error, kTarget, "the merge of child pid {} leads back to its parent pid {}", child_pid, parent_in.pid);
    return unexpected(Error::corruption());
  }
  const MergeUnderWay under_way(parent_in.pid);

  // Cap the child.
  View child;
  for (;;) {
    auto got = view_for_pid(child_pid, guard);
    if (!got) return unexpected(std::move(got).error());
    if (!got->has_value()) return {};
    View v = **got;
    if (v.node().merging) {
      VOSK_LOG(Trace, kTarget, "child pid {} already merging", child_pid);
      child = v;
      break;
    }
    auto l = pc.link(child_pid, v.node_view.view, Link::ChildMergeCap{}, guard);
    if (!l) return unexpected(std::move(l).error());
    if (l->is_installed()) {
      VOSK_LOG(Trace, kTarget, "child pid {} merge capped", child_pid);
      child = View{TreeNodeView{l->view()}, child_pid, l->view().size()};
      break;
    }
    if (l->view().is_free() || !l->view().update()) {
      VOSK_LOG(Trace, kTarget, "child pid {} already freed", child_pid);
      return {};
    }
    VOSK_LOG(Trace, kTarget, "child pid {} merge cap failed, retrying", child_pid);
  }
  const Node& cnode = child.node();

  // Find the left sibling.
  const Node& pnode = parent_in.node();
  if (!pnode.data.is_index()) panic("merging parent pid {} is not an index node", parent_in.pid);
  const std::vector<PageId>& ptrs = pnode.data.index().pointers;
  auto at = std::find(ptrs.begin(), ptrs.end(), child_pid);
  if (at == ptrs.end()) panic("merging child pid {} is not a child of parent pid {}", child_pid, parent_in.pid);
  std::size_t p = static_cast<std::size_t>(at - ptrs.begin());
  if (p == 0) panic("merging child must not be the leftmost child of its parent");
  p -= 1;
  PageId cursor = ptrs[p];
  for (;;) {
    VOSK_LOG(Trace, kTarget, "cursor_pid is {} while looking for left sibling", cursor);
    auto got = view_for_pid(cursor, guard);
    if (!got) return unexpected(std::move(got).error());
    if (!got->has_value()) {
      VOSK_LOG(Trace, kTarget,
               "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
               cursor);
      if (p > 0) {
        --p;
        cursor = ptrs[p];
        continue;
      }
      VOSK_LOG(Trace, kTarget,
               "failed to find any left sibling for merging pid {}, which means this merge must have already completed.",
               child_pid);
      return {};
    }
    const View cur = **got;
    const Node& cn = cur.node();
    if (cn.next == child_pid) {
      VOSK_LOG(Trace, kTarget, "found left sibling pid {} points to merging node pid {}", cursor, child_pid);
      // Siblings are of one kind, and a node's hi is the lo of the node it links to (a lo
      // never changes, and the child is not the leftmost, so it has one); pages that break
      // this do not belong side by side, and their keys would not fit one node.
      if (cn.data.is_leaf() != cnode.data.is_leaf() || cn.hi.empty() || !bytes_equal(cn.hi.bytes(), cnode.lo.bytes())) {
        VOSK_LOG(Error, kTarget, "left sibling pid {} of merging child pid {} does not fit it: {:?} and {:?}", cursor,
                 child_pid, cn, cnode);
        return unexpected(Error::corruption());
      }
      Node merged = cn;
      const Bytes left_prefix = cn.prefix();
      const std::uint8_t new_len = prefix_len_for_bounds(merged.lo.bytes(), cnode.hi.bytes());
      if (new_len != merged.prefix_len) {
        reencode(keys_of(merged.data), left_prefix, new_len);
        merged.prefix_len = new_len;
      }
      const Bytes child_prefix = cnode.prefix();
      auto take_key = [&](const IVec& k) {
        return cnode.prefix_len == new_len ? k : prefix_reencode(child_prefix, k.bytes(), new_len);
      };
      if (merged.data.is_leaf()) {
        Leaf& l = merged.data.leaf();
        const Leaf& c = cnode.data.leaf();
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
          l.keys.push_back(take_key(c.keys[i]));
          l.values.push_back(c.values[i]);
        }
      } else {
        Index& l = merged.data.index();
        const Index& c = cnode.data.index();
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
          l.keys.push_back(take_key(c.keys[i]));
          l.pointers.push_back(c.pointers[i]);
        }
      }
      merged.hi = cnode.hi;
      merged.next = cnode.next;
      auto r = pc.replace(cursor, cur.node_view.view, std::move(merged), guard);
      if (!r) return unexpected(std::move(r).error());
      if (r->is_installed()) {
        VOSK_LOG(Trace, kTarget, "merged node pid {} into left sibling pid {}", child_pid, cursor);
        break;
      }
      if (r->view().is_free() || !r->view().update()) {
        VOSK_LOG(Trace, kTarget, "failed to merge pid {} into pid {} since pid {} doesn't exist anymore",
                 child_pid, cursor, cursor);
        return {};
      }
      VOSK_LOG(Trace, kTarget, "failed to merge pid {} into pid {} due to cas failure", child_pid, cursor);
      continue;
    }
    const bool hi_below = cn.hi.empty() || below(cn.hi.bytes(), cnode.lo.bytes());
    if (hi_below) {
      if (cn.next != 0) {
        VOSK_LOG(Trace, kTarget, "traversing from cursor pid {} to right sibling pid {}", cursor, cn.next);
        cursor = cn.next;
        continue;
      }
      VOSK_LOG(Trace, kTarget,
               "hit the right side of the tree without finding a left sibling for merging child pid {}",
               child_pid);
    } else {
      VOSK_LOG(Trace, kTarget,
               "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
               cursor, debug_bytes(cn.hi.bytes()), child_pid, debug_bytes(cnode.lo.bytes()));
    }
    // The parent may drop the child only when the child's keys already live to its left;
    // otherwise they would become unreachable.
    auto absorbed = absorbed_to_the_left(pc, cn, child_pid, cnode, guard);
    if (!absorbed) return unexpected(std::move(absorbed).error());
    if (!*absorbed) {
      VOSK_LOG(Trace, kTarget,
               "cursor pid {} does not cover the range of merging child pid {}, leaving the merge unconfirmed",
               cursor, child_pid);
      return {};
    }
    break;
  }

  // Confirm on the parent.
  VOSK_LOG(Trace, kTarget, "trying to install parent merge confirmation of merged child pid {} for parent pid {}",
           child_pid, parent_in.pid);
  View parent = parent_in;
  for (;;) {
    auto l = pc.link(parent.pid, parent.node_view.view, Link::ParentMergeConfirm{}, guard);
    if (!l) return unexpected(std::move(l).error());
    if (l->is_installed()) {
      VOSK_LOG(Trace, kTarget, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}",
               parent.pid, child_pid);
      break;
    }
    if (l->view().is_free() || !l->view().update()) {
      VOSK_LOG(Trace, kTarget, "ParentMergeConfirm failed on (now freed) parent pid {}", parent.pid);
      return {};
    }
    // Read the parent without helping its merge: that is this very merge.
    auto got = pc.get(parent.pid, guard);
    if (!got) return unexpected(std::move(got).error());
    if (!got->has_value()) {
      VOSK_LOG(Trace, kTarget, "failed to confirm merge on parent pid {}, which was freed", parent.pid);
      return {};
    }
    VOSK_LOG(Trace, kTarget, "failed to confirm merge on parent pid {}, trying again", parent.pid);
    parent = View{TreeNodeView{**got}, parent.pid, (*got)->size()};
    if (parent.node().merging_child != child_pid) {
      VOSK_LOG(Trace, kTarget,
               "someone else must have already completed the merge, and now the merging child for parent pid {} is {}",
               parent.pid, opt_pid(parent.node().merging_child));
      return {};
    }
  }

  // Free the child.
  auto f = pc.free(child_pid, child.node_view.view, guard);
  if (!f) return unexpected(std::move(f).error());
  if (f->is_installed()) {
    VOSK_LOG(Trace, kTarget, "freed merged pid {}", child_pid);
  } else if (f->view().is_free()) {
    VOSK_LOG(Trace, kTarget, "someone else freed merged pid {}", child_pid);
  } else {
    // A freed id is reused only once this guard is gone, and a capped child takes no more
    // changes: a child that changed all the same was also absorbed by a merge of another
    // parent, so it sits in two places of the tree.
    VOSK_LOG(Error, kTarget, "merged child pid {} changed after its merge cap: {}", child_pid, f->view().debug());
    return unexpected(Error::corruption());
  }
  VOSK_LOG(Trace, kTarget, "finished with merge of pid {}", child_pid);
  return {};
}

std::string Tree::debug() const {
  PageCache& pc = pagecache();
  epoch::Guard guard;
  std::string out = "Tree: \n\t" + pc.debug() + "\tlevel 0:\n";
  PageId first = root_id();
  std::set<PageId> expected;
  for (std::size_t level = 0;; ++level) {
    if (level > 0) out += fmt::format("\n\tlevel {}:\n", level);
    std::set<PageId> seen;
    std::set<PageId> children;
    std::optional<Node> first_node;
    PageId cursor = first;
    while (cursor != 0) {
      if (!seen.insert(cursor).second) {
        VOSK_LOG(Error, kTarget, "detected a loop while iterating over the Tree. pid {} was encountered multiple times", cursor);
        return out;
      }
      auto got = pc.get(cursor, guard);
      if (!got || !got->has_value()) {
        VOSK_LOG(Error, kTarget, "Tree::fmt failed to read node {} that has been freed", cursor);
        return out;
      }
      const Node& node = (**got).update()->as_node();
      out += fmt::format("\t\t{}: {:?}\n", cursor, node);
      if (node.data.is_index()) children.insert(node.data.index().pointers.begin(), node.data.index().pointers.end());
      if (!first_node) first_node = node;
      cursor = node.next;
    }
    std::string missing;
    for (PageId e : expected) {
      if (seen.count(e) == 0) missing += (missing.empty() ? "" : ", ") + std::to_string(e);
    }
    if (!missing.empty()) panic("expected pids {{{}}} but never saw them on this level", missing);
    if (!first_node || first_node->data.is_leaf()) return out;
    if (first_node->data.index().pointers.empty()) panic("trying to debug print empty index node");
    first = first_node->data.index().pointers.front();
    expected = std::move(children);
  }
}

}  // namespace vosk
