// The page cache's records: what each page-table entry holds (`Page`), where each fragment
// of a page lies in the log (`CacheInfo`), a page's content (`Update`), what readers hold
// (`PageView`), and the `PageCache` that owns the table, the free list and the LRU.
//
// A page is a chain of fragments in the log: one base (a whole node, the catalogue, the
// id-generator counter, or a free marker) followed by zero or more links (tree deltas). In
// memory a page keeps the locations of its fragments and, while it is cached, its
// materialised content: the base with every link applied.
//
// Pages are values: once published in the table a `Page` is never changed; a change is a new
// `Page` swapped into the entry (see pagetable.h), and the old one is released through the
// epoch guard. Everything below that a reader reaches through a `PageView` is therefore
// immutable for as long as the reader's guard lives.
#pragma once

#include "engine/src/debug_format.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/src/arc.h"
#include "engine/src/config.h"
#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/lru.h"
#include "engine/src/meta.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/disk_pointer.h"
#include "engine/src/pagecache/pagetable.h"

namespace vosk {

// Where one fragment of a page lives. A plain copyable record.
struct CacheInfo {
  // Version of the page when this fragment was installed: one more than the page's ts before
  // every installed update and link; unchanged by relocation, page-out and the read fix-up;
  // 0 for fragments installed at start from the snapshot.
  std::uint64_t ts = 0;
  Lsn lsn = 0;  // where the fragment's message was reserved
  DiskPointer pointer = DiskPointer::new_inline(0);
  // Length of the fragment's message in the log, header included (for a blob fragment the
  // header plus the 8-byte lsn body): the bytes the segment accountant counts, and the
  // fragment's weight in the LRU.
  std::uint64_t log_size = 0;

  friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
  // CacheInfo { ts: 1, lsn: 4096, pointer: Inline(4096), log_size: 40 }
  std::string debug() const;
};

// [CacheInfo { .. }, CacheInfo { .. }]
std::string debug_cache_infos(const std::vector<CacheInfo>& infos);

// A page's content, and the unit written to the log as one fragment.
class Update {
 public:
  struct Free {
    friend bool operator==(Free, Free) = default;
  };
  struct Counter {
    std::uint64_t value;
    friend bool operator==(Counter, Counter) = default;
  };
  // In declared order: a tree delta (only as a fragment read back from the log, never a
  // page's update), a whole node, a free marker, the id generator's counter (page
  // COUNTER_PID only), the catalogue (page META_PID only).
  using Variant = std::variant<Link, Node, Free, Counter, Meta>;
  enum class Kind : std::uint8_t { Link = 0, Node = 1, Free = 2, Counter = 3, Meta = 4 };

  explicit Update(Link l) : v_(std::move(l)) {}
  explicit Update(Node n) : v_(std::move(n)) {}
  explicit Update(Free f) : v_(f) {}
  explicit Update(Counter c) : v_(c) {}
  explicit Update(Meta m) : v_(std::move(m)) {}
  static Update free() { return Update(Free{}); }
  static Update counter(std::uint64_t value) { return Update(Counter{value}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_free() const { return kind() == Kind::Free; }
  const Variant& variant() const { return v_; }

  // Accessors of one variant; any other content panics with its Debug form:
  // "called as_node on non-Node: {:?}", "called as_node_mut on non-Node: {:?}",
  // "called as_link on non-Link: {:?}", "called as_meta on {:?}", "called as_counter on {:?}".
  const Node& as_node() const;
  Node& as_node_mut();
  const Link& as_link() const;
  const Meta& as_meta() const;
  std::uint64_t as_counter() const;

  friend bool operator==(const Update&, const Update&) = default;
  // Link(..), Node(..), Free, Counter(7), Meta(..)
  std::string debug() const;

 private:
  Variant v_;
};

// What one page-table entry holds. Owned by the entry; never changed once published.
struct alignas(8) Page {
  // The materialised content; absent when the page is paged out (its content then exists
  // only in the log and is read back on the next access).
  std::optional<Update> update;
  // One per log fragment of the page: the base first, then the links in logged order; at
  // most 10.
  std::vector<CacheInfo> cache_infos;

  // The ts of the last fragment, 0 without fragments.
  std::uint64_t ts() const { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
  // Sum of the fragments' log sizes: the page's weight in the LRU.
  std::uint64_t size() const;
  // The update is present and is Free. A paged-out page is never free.
  bool is_free() const { return update.has_value() && update->is_free(); }

  // Page { update: Some(Node(..)), cache_infos: [..] }, or update: None.
  std::string debug() const;
};

using PageTable = PageTableOf<Page>;

// A reader's hold on one page: the value loaded from an entry, and the entry. Valid only
// while the guard under which it was loaded is pinned. Handing a view to a change names
// `read` as the expected current value of `entry`.
struct PageView {
  epoch::Shared<Page> read;
  PageTable::Entry* entry = nullptr;

  const Page& page() const { return *read; }
  const Page* operator->() const { return read.as_raw(); }
  const std::optional<Update>& update() const { return read->update; }
  const std::vector<CacheInfo>& cache_infos() const { return read->cache_infos; }
  std::uint64_t ts() const { return read->ts(); }
  std::uint64_t size() const { return read->size(); }
  bool is_free() const { return read->is_free(); }

  // PageView { read: Shared { raw: 0x.., tag: 0 }, entry: Atomic { raw: 0x.., tag: 0 } }
  std::string debug() const;
};

// Page ids freed and not yet reused, largest on top: a binary max-heap in an array (children
// of slot i at 2i + 1 and 2i + 2). Shared with deferred functions of the epoch facility, which
// hold their own reference.
struct FreeList {
  mutable std::mutex mu;     // guards `heap`
  std::vector<PageId> heap;  // heap order

  // The mutex's Debug form: "Mutex { data: [9, 5] }" (heap array order), or
  // "Mutex { data: <locked> }" while another thread holds it. Never called by the holder.
  std::string debug() const;
};

// One per open database, shared by every tree handle.
//
// Locks: `max` is held from taking a fresh page id until that page's first update is
// installed; `free->mu` only for one pop or push, never while pinning a guard (a deferred
// push takes it); the LRU's per-shard lock bytes are only ever tried. None of them is held
// while another is taken.
struct PageCache {
  RunningConfig config;  // the database's settings and open `db` file
  PageTable table;
  // The next never-used page id; starts at the number of pages of the snapshot read at start.
  struct Max {
    mutable std::mutex mu;
    PageId next = 0;
  } max;
  Arc<FreeList> free;
  Lru lru;
  Arc<std::atomic<std::uint64_t>> idgen;            // next id of the monotonic generator
  Arc<std::atomic<std::uint64_t>> idgen_persisted;  // last value persisted in COUNTER_PID
  Arc<std::mutex> idgen_persist_lock;               // serialises persists of the counter page
  bool recovered = true;  // false when META or the counter page had to be created at start

  // An empty page cache: empty table and free list, next page id `next_pid`, an LRU for the
  // configured cache capacity (which panics below 256 bytes).
  PageCache(RunningConfig running, PageId next_pid);

  // Drops the in-memory content of each page in `pids` while keeping its fragments in the
  // log: its entry gets a copy of the page without update and with the same cache infos (so
  // the same ts). Skips META_PID, COUNTER_PID and BATCH_MANIFEST_PID, free pages, pages
  // without fragments and pages already paged out, and an entry that is empty (no content
  // to drop; an evicted page id always has a filled entry, so it is only logged). A lost
  // compare-and-swap is retried against the new page. Always succeeds.
  Result<void> page_out(const std::vector<PageId>& pids, const epoch::Guard& guard);

  // "PageCache { max: 12 free: Mutex { data: [9, 5] } }\n"
  std::string debug() const;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::CacheInfo);
VOSK_DEBUG_FORMATTER(vosk::Update);
VOSK_DEBUG_FORMATTER(vosk::Page);
VOSK_DEBUG_FORMATTER(vosk::PageView);
VOSK_DEBUG_FORMATTER(vosk::FreeList);
VOSK_DEBUG_FORMATTER(vosk::PageCache);
