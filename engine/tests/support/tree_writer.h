// Test-only writes and checks of a tree: the writes of engine/tools/tree_write.h (the
// engine's own operations), listings through Iter, and the invariant check. The daemon
// never writes its index; these helpers exist so that tests can build databases.
//
// `check_tree` walks every level of a tree and returns the broken invariants it finds
// (empty when the tree is sound): every level starts with an empty lower bound and ends
// with an empty upper bound; neighbours meet (a node's hi is its right sibling's lo); keys
// are strictly ascending and inside their node's range; an index node's first key is the
// stored form of its lo; every separator equals its child's lo; the children of a level
// appear on the level below in the same order, and no other node does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/src/db.h"
#include "engine/src/epoch.h"
#include "engine/src/iter.h"
#include "engine/src/tree.h"
#include "tests/support/temp_dir.h"
#include "engine/tools/tree_write.h"

namespace vosk::testing {

using tools::ivec;
using tools::str;
using tools::tree_del;
using tools::tree_set;
using tools::tree_write;

// Every entry of [lo, hi) (unbounded ends when empty optionals) through Iter. Keys that do
// not come in strictly ascending order fail the test that lists them (the map would hide
// them).
inline std::map<std::string, std::string> tree_list(const Tree& tree, Bound lo = Bound::unbounded(),
                                                     Bound hi = Bound::unbounded(), std::string* error = nullptr) {
  std::map<std::string, std::string> out;
  Iter it(tree, std::move(lo), std::move(hi));
  while (auto next = it.next()) {
    if (!*next) {
      if (error) *error = next->error().debug();
      break;
    }
    std::string key = str((*next)->first);
    if (!out.empty() && !(out.rbegin()->first < key)) {
      ADD_FAILURE() << "the iterator gave " << ::testing::PrintToString(key) << " after "
                    << ::testing::PrintToString(out.rbegin()->first);
    }
    out.emplace_hint(out.end(), std::move(key), str((*next)->second));
  }
  return out;
}

// With `allow_half_done_splits` (a database reopened after a crash), a node may be on its
// level without a separator in its parent yet: the parents' children then only have to
// appear on the level in the same order, starting with its first node.
inline std::vector<std::string> check_tree(const Tree& tree, bool allow_half_done_splits = false) {
  std::vector<std::string> bad;
  epoch::Guard guard;
  PageCache& pc = tree.pagecache();
  auto read = [&](PageId pid) -> std::optional<Node> {
    auto v = tree.view_for_pid(pid, guard);
    if (!v || !v->has_value()) return std::nullopt;
    return (*v)->node();
  };
  (void)pc;
  PageId first = tree.root_id();
  std::vector<PageId> expected;  // children named by the level above, in order
  for (int level = 0; level < 64; ++level) {
    std::vector<PageId> chain;
    std::vector<PageId> children;
    std::set<PageId> seen;
    IVec prev_hi;
    PageId cursor = first;
    std::optional<Node> first_node;
    while (cursor != 0) {
      auto where = fmt::format("level {} pid {}", level, cursor);
      if (!seen.insert(cursor).second) {
        bad.push_back(where + ": loop");
        return bad;
      }
      auto n = read(cursor);
      if (!n) {
        bad.push_back(where + ": unreadable");
        return bad;
      }
      chain.push_back(cursor);
      if (!first_node) {
        first_node = *n;
        if (!n->lo.empty()) bad.push_back(where + ": first node of level has a lower bound");
      } else if (n->lo != prev_hi) {
        bad.push_back(where + ": lo does not meet the left neighbour's hi");
      }
      if (n->merging || n->merging_child != 0) bad.push_back(where + ": merge left unfinished");
      if (n->next == 0 && !n->hi.empty()) bad.push_back(where + ": last node of level has an upper bound");
      if (n->next != 0 && n->hi.empty()) bad.push_back(where + ": unbounded node has a right sibling");
      const std::vector<IVec>& keys = n->data.keys();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        IVec whole = n->prefix_decode(keys[i].bytes());
        if (i > 0 && !(keys[i - 1] < keys[i])) bad.push_back(where + fmt::format(": key {} out of order", i));
        if (whole < n->lo || (!n->hi.empty() && !(whole < n->hi))) bad.push_back(where + fmt::format(": key {} outside the range", i));
      }
      if (n->data.is_index()) {
        const Index& idx = n->data.index();
        if (idx.keys.empty()) bad.push_back(where + ": empty index node");
        else if (n->prefix_decode(idx.keys[0].bytes()) != n->lo) bad.push_back(where + ": first separator is not lo");
        for (std::size_t i = 0; i < idx.pointers.size(); ++i) {
          auto c = read(idx.pointers[i]);
          if (!c) {
            bad.push_back(where + fmt::format(": child {} unreadable", idx.pointers[i]));
            continue;
          }
          if (c->lo != n->prefix_decode(idx.keys[i].bytes())) bad.push_back(where + fmt::format(": separator {} is not its child's lo", i));
          children.push_back(idx.pointers[i]);
        }
      }
      prev_hi = n->hi;
      cursor = n->next;
    }
    // The parents' children must be this level, in order (a node may lack its separator
    // only after an interrupted split; none is expected once writers are done).
    bool order_ok = expected == chain;
    if (!order_ok && allow_half_done_splits && !expected.empty() && expected.front() == chain.front()) {
      std::size_t j = 0;
      for (std::size_t i = 0; i < chain.size() && j < expected.size(); ++i) {
        if (chain[i] == expected[j]) ++j;
      }
      order_ok = j == expected.size();
    }
    if (level > 0 && !order_ok) bad.push_back(fmt::format("level {}: children of the level above differ from the level", level));
    if (!first_node || first_node->data.is_leaf()) return bad;
    if (children.empty()) return bad;
    first = children.front();
    expected = std::move(children);
  }
  bad.push_back("more than 64 levels");
  return bad;
}

// A temporary directory below TMPDIR for a database, removed afterwards.
struct DbDir {
  Config config(std::uint64_t segment_size = 512 * 1024) const {
    Config c;
    c.path(dir).segment_size(segment_size);
    return c;
  }
  narvo::test::TempDir temp{"vosk-db"};
  std::filesystem::path dir = temp.path();
};

}  // namespace vosk::testing

namespace vosk::testing {

// Releases `db` and waits until its log's io buffers are gone (their last write jobs done
// and every deferred release run), so that `db` is closed and unlocked.
inline void close_db(std::optional<Db>& db) {
  std::weak_ptr<IoBufs> iobufs = db->context.pagecache->iobufs;
  db.reset();
  for (int i = 0; i < 10000 && !iobufs.expired(); ++i) {
    epoch::reclaim_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!iobufs.expired()) ADD_FAILURE() << "the database outlived its handles";
}

}  // namespace vosk::testing
