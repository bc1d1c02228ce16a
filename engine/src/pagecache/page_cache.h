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
#include <memory>
#include <mutex>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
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
#include "engine/src/pagecache/page_log.h"
#include "engine/src/pagecache/pagetable.h"

namespace vosk {

class IoBufs;
class ReadAhead;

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
std::string debug_cache_infos(std::span<const CacheInfo> infos);

// The cache infos of one page, in fragment order: a list whose first element is kept in
// the list itself, and only longer lists on the heap. Most pages have one fragment (their
// base), and a page is copied into a new Page at every change and every read back, so
// this spares an allocation and its release each time. Contiguous like a vector.
class CacheInfos {
 public:
  using value_type = CacheInfo;
  using iterator = CacheInfo*;
  using const_iterator = const CacheInfo*;
  using size_type = std::size_t;

  CacheInfos() = default;
  CacheInfos(std::initializer_list<CacheInfo> infos) { append(infos.begin(), infos.size()); }
  CacheInfos(std::span<const CacheInfo> infos) { append(infos.data(), infos.size()); }  // NOLINT: implicit
  CacheInfos(const std::vector<CacheInfo>& infos) : CacheInfos(std::span<const CacheInfo>(infos)) {}  // NOLINT
  CacheInfos(const CacheInfos& o) { append(o.data(), o.size()); }
  CacheInfos(CacheInfos&& o) noexcept { take(o); }
  CacheInfos& operator=(const CacheInfos& o) {
    if (this != &o) {
      clear();
      append(o.data(), o.size());
    }
    return *this;
  }
  CacheInfos& operator=(CacheInfos&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~CacheInfos() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  CacheInfo* data() noexcept { return heap_ ? heap_ : &one_; }
  const CacheInfo* data() const noexcept { return heap_ ? heap_ : &one_; }
  CacheInfo* begin() noexcept { return data(); }
  CacheInfo* end() noexcept { return data() + size_; }
  const CacheInfo* begin() const noexcept { return data(); }
  const CacheInfo* end() const noexcept { return data() + size_; }
  const CacheInfo& operator[](std::size_t i) const noexcept { return data()[i]; }
  const CacheInfo& front() const noexcept { return data()[0]; }
  const CacheInfo& back() const noexcept { return data()[size_ - 1]; }
  operator std::span<const CacheInfo>() const noexcept { return {data(), size_}; }  // NOLINT: implicit

  void push_back(const CacheInfo& info) { append(&info, 1); }
  // `n` copies of `info`, in place of what it held.
  void assign(std::size_t n, const CacheInfo& info) {
    clear();
    for (std::size_t i = 0; i < n; ++i) push_back(info);
  }
  void clear() noexcept { size_ = 0; }

  friend bool operator==(const CacheInfos& a, const CacheInfos& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // `from` may lie in this list (a push_back of one of its elements).
  void append(const CacheInfo* from, std::size_t n) {
    if (size_ + n > capacity_) {
      const std::size_t capacity = std::max<std::size_t>(size_ + n, 2 * capacity_);
      auto* grown = new CacheInfo[capacity];
      std::copy(data(), data() + size_, grown);
      std::copy(from, from + n, grown + size_);
      delete[] heap_;
      heap_ = grown;
      capacity_ = static_cast<std::uint32_t>(capacity);
    } else {
      std::copy(from, from + n, data() + size_);
    }
    size_ += static_cast<std::uint32_t>(n);
  }
  void take(CacheInfos& o) noexcept {
    one_ = o.one_;
    heap_ = std::exchange(o.heap_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 1);
  }
  void release() noexcept {
    delete[] heap_;
    heap_ = nullptr;
    size_ = 0;
    capacity_ = 1;
  }

  CacheInfo one_;               // the element while the list has at most one
  CacheInfo* heap_ = nullptr;   // all of them once the list grew past one
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 1;
};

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

struct Page;

// The paged-out page that a cached page was read back from, owned by the cached page. A
// page-out of the cached page swaps that very object back into the entry instead of a copy
// made for it: paging out allocates nothing, and a page that is read and paged out again
// and again keeps the one object it had (for a database opened from its snapshot, where
// the start allocated it, together with the others).
//
// Held only by a page made from its paged-out page with the same fragments (the read fix-up
// of PageCache::get); any change of the page is a new Page, which holds none. Set before
// the cached page is published; given up without being freed only by the page-out whose
// swap put it back, under that page-out's guard; freed with its owner otherwise (the
// owner's destruction is deferred past every guard that could still see it in the entry).
// Moving hands it on; a copy holds none.
class PagedOut {
 public:
  PagedOut() = default;
  PagedOut(const PagedOut&) noexcept {}
  PagedOut(PagedOut&& o) noexcept : page_(o.page_.exchange(nullptr, std::memory_order_acq_rel)) {}
  PagedOut& operator=(const PagedOut&) = delete;
  ~PagedOut();

  const Page* get() const noexcept { return page_.load(std::memory_order_acquire); }
  // Takes ownership of `page`; the holder held none.
  void hold(Page* page) noexcept { page_.store(page, std::memory_order_release); }
  // Gives up ownership without freeing; the page it held.
  Page* give_up() noexcept { return page_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<Page*> page_{nullptr};
};

// What one page-table entry holds. Owned by the entry; never changed once published (but
// for `paged_out`, which the page-out that swapped it back into the entry gives up).
struct alignas(8) Page {
  // The materialised content; absent when the page is paged out (its content then exists
  // only in the log and is read back on the next access).
  std::optional<Update> update;
  // One per log fragment of the page: the base first, then the links in logged order; at
  // most 10.
  CacheInfos cache_infos;
  // For a page read back from the log: the paged-out page it was read from (see above).
  mutable PagedOut paged_out;

  // The ts of the last fragment, 0 without fragments.
  std::uint64_t ts() const { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
  // Sum of the fragments' log sizes: the page's weight in the LRU.
  std::uint64_t size() const;
  // The update is present and is Free. A paged-out page is never free.
  bool is_free() const { return update.has_value() && update->is_free(); }

  // Page { update: Some(Node(..)), cache_infos: [..] }, or update: None.
  std::string debug() const;
};

inline PagedOut::~PagedOut() { delete page_.load(std::memory_order_acquire); }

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
  const CacheInfos& cache_infos() const { return read->cache_infos; }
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

// The outcome of a compare-and-swap of a page: installed (the view of the new page), or lost
// (the view of the page found in the entry, and what the caller handed in, given back
// unchanged so that it may decide again).
template <class T = std::monostate>
class Swap {
 public:
  static Swap installed(PageView view) { return Swap(view, std::nullopt); }
  static Swap lost(PageView current, T given_back) { return Swap(current, std::move(given_back)); }

  bool is_installed() const { return !given_back_.has_value(); }
  // Installed: the new page; lost: the page now in the entry.
  const PageView& view() const { return view_; }
  // Lost only.
  T& given_back() { return *given_back_; }
  T take_given_back() { return std::move(*given_back_); }

  // Installed(PageView { .. }), Lost(PageView { .. }, Node(..)) or Lost(PageView { .. }).
  std::string debug() const {
    if (is_installed()) return fmt::format("Installed({})", view_.debug());
    if constexpr (std::is_same_v<T, std::monostate>) {
      return fmt::format("Lost({})", view_.debug());
    } else {
      return fmt::format("Lost({}, {:?})", view_.debug(), *given_back_);
    }
  }

 private:
  Swap(PageView view, std::optional<T> back) : view_(view), given_back_(std::move(back)) {}
  PageView view_;
  std::optional<T> given_back_;
};

// The outcome of a root change: done, or a mismatch with the root the catalogue holds.
struct RootChange {
  // Set on a mismatch: the current root (none when the tree has no entry).
  std::optional<std::optional<PageId>> mismatch;

  bool done() const { return !mismatch.has_value(); }
  // Ok(()), Err(Some(12)) or Err(None).
  std::string debug() const;
};

// One per open database, shared by every tree handle.
//
// Every change of a page is a compare-and-swap of its entry from the page the caller read
// (its `PageView`) to a new `Page`; the message of the new fragment is claimed in the log
// before the swap and completed after a won one, aborted after a lost one. A lost swap is
// retried without limit while the page's ts is unchanged (the page was only paged out,
// materialised again or relocated, and its content is the same); a swap lost to a change
// that raised the ts is given back to the caller. A page-out may put back the very object
// that the entry held before the page was read back (Page::paged_out): a swap that expects
// that object then succeeds, rightly, since the entry is again in the state the caller
// read (no content, the same fragments, the same ts). After a won swap the accountant learns of
// the new fragment and the claim is completed; when either fails the entry is put back to
// the page it held before, so no page stays installed over a message that is not in the log
// (if another thread has already built on the new page, the error becomes the database's
// fatal error, so that nothing built on it becomes durable).
//
// Locks, outermost first: `max.mu` is held from taking a fresh page id until that page's
// first update is installed (so fresh ids are installed in order and the table fills densely
// from 0); `free_list->mu` only for one pop or push, never while pinning a guard (a deferred
// push takes it); the LRU's per-shard lock bytes are only ever tried. Under `max.mu` the log
// is claimed and written, which takes only the log's own locks.
//
// Threads: every operation may be called from any thread at once; each takes the caller's
// pinned guard, and every view it returns is valid while that guard lives.
struct PageCache {
  RunningConfig config;  // the database's settings and open `db` file
  PageTable table;
  // The next never-used page id; starts at the number of pages of the snapshot read at start.
  struct Max {
    mutable std::mutex mu;
    PageId next = 0;
  } max;
  Arc<FreeList> free_list;
  std::unique_ptr<PageLog> log;  // where fragments are written and read back from
  Lru lru;
  Arc<std::atomic<std::uint64_t>> idgen;            // next id of the monotonic generator
  Arc<std::atomic<std::uint64_t>> idgen_persisted;  // last value persisted in COUNTER_PID
  Arc<std::mutex> idgen_persist_lock;               // serialises persists of the counter page
  bool recovered = true;  // false when META or the counter page had to be created at start
  // The engine's io buffers behind `log`, for the flusher's roll and sync; null when the
  // page cache runs over another log (tests).
  std::shared_ptr<IoBufs> iobufs;
  // Set by start once the cache runs on the engine's io buffers (not for a temporary
  // database): its release is then a clean close, which makes the log durable and writes
  // the snapshot that proves it (prove_clean_close, recovery.h) before the io buffers go,
  // on the releasing thread, when the log grew past `stable_at_start` and no log write
  // failed. A failure is logged at error level; the files then stay as a crash leaves them.
  bool closes_with_snapshot = false;
  Lsn stable_at_start = -1;

  // Starts the page cache of an open database (page_cache_start.cc): reads the newest
  // snapshot, finds the end of the usable log, applies the log to the snapshot and reads
  // the system pages, then makes the file agree with it (the torn tail zeroed, stale blobs
  // removed, a new snapshot file written when the log advanced), rebuilds the segment
  // accountant, starts the log at the end it found, installs one entry per page of the
  // snapshot (tree pages paged out, free pages on the free list), and creates META (page
  // 0) and the id-generator counter (page 1) when they are missing. Every read recovery
  // needs comes before its first write: a failed read (Io) or damage the files prove
  // durable (Corruption, see recovery.h) fails the start with nothing written, and so does
  // a cache capacity below 256 bytes (Unsupported). Runs on the opening thread; an error
  // of any step is returned and everything built is dropped.
  static Result<Arc<PageCache>> start(RunningConfig config);

  // An empty page cache: empty table and free list, next page id `next_pid`, an LRU for the
  // configured cache capacity (which panics below 256 bytes). Without a log only the
  // in-memory operations (page-out, the table) may be used.
  PageCache(RunningConfig running, PageId next_pid, std::unique_ptr<PageLog> log = nullptr);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // ---- installing (page_cache.cc) ----

  // Replaces the whole content of `pid` by `update` (never a Link): the update is logged as
  // the page's new base fragment, inline or, over the blob threshold, in a blob file, and the
  // entry is swapped from `old` to a page whose only cache info is that fragment, with ts =
  // old ts + 1 (unchanged for a relocation, `is_rewrite`). A relocation never retries: any
  // change of the page makes it obsolete and it is given back as lost.
  Result<Swap<Update>> cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                const epoch::Guard& guard);

  // Appends `link` to the node page `pid` as one new fragment; the installed page holds the
  // node with the link applied. `view` must hold a materialised node. A page with 10
  // fragments is replaced whole instead. Lost gives the link back.
  Result<Swap<Link>> link(PageId pid, PageView view, Link link, const epoch::Guard& guard);

  // Writes `node` as the new base of `pid`, then relocates one page from the segment clean
  // queue, if it has one. The result is always that of the replace: a failed relocation is
  // logged and left to the next cleaner.
  Result<Swap<Node>> replace(PageId pid, PageView view, Node node, const epoch::Guard& guard);

  // Relocates `pid` out of the segment that starts at `segment_offset`, keeping its ts: its
  // content is written again (a page stored as one blob gets a new pointer message to the
  // same blob). Nothing is written when no fragment of the page lies in that segment.
  Result<void> rewrite_page(PageId pid, LogOffset segment_offset, const epoch::Guard& guard);

  // ---- allocation, freeing and tree roots (page_cache.cc) ----

  // Installs `update` as the first update of a page id: the largest freed id, else a fresh
  // one. A failed allocation leaves no trace: a fresh id is handed out again by the next
  // allocation and a reused one goes back to the free list.
  Result<std::pair<PageId, PageView>> allocate(Update update, const epoch::Guard& guard);

  // Turns `pid` into a free marker; its id becomes reusable once every guard pinned now is
  // released. Refuses the system pages with Unsupported.
  Result<Swap<>> free(PageId pid, PageView old, const epoch::Guard& guard);

  // Sets the root of tree `name` to `new_root` if it is `expected` (none: the tree has no
  // entry); retries while other changes of the catalogue win the swap.
  Result<RootChange> set_meta_root(Bytes name, std::optional<PageId> expected, PageId new_root,
                                   const epoch::Guard& guard);

  // ---- reading (page_read.cc) ----

  // The view of tree page `pid` (2 and up; the system pages are Unsupported), read back from
  // the log and installed again when it was paged out. None when the page was never
  // allocated, is free or has no fragments. A reader that reads pages in the order their
  // fragments lie in the log (a range scan) gives its read-ahead window (log_read.h).
  Result<std::optional<PageView>> get(PageId pid, const epoch::Guard& guard, ReadAhead* ahead = nullptr);
  // The META page (never paged out); ReportableBug when it is missing.
  Result<PageView> get_meta(const epoch::Guard& guard);
  // The counter page and its value; ReportableBug when it is missing.
  Result<std::pair<PageView, std::uint64_t>> get_idgen(const epoch::Guard& guard);
  // Reads one fragment of `pid` back from the log (waiting until it is durable) and decodes
  // it. A message that is not this page's fragment any more (its segment was reused) is
  // Corruption at `pointer`, which `get` retries with the page's new fragments. `log_size`,
  // the fragment's length in the log as its cache info records it, sizes the first read of
  // the message (see read_fragment); it is a hint only.
  Result<Update> pull(PageId pid, Lsn lsn, DiskPointer pointer, std::uint64_t log_size = 0,
                      ReadAhead* ahead = nullptr);

  // ---- memory ----

  // Drops the in-memory content of each page in `pids` while keeping its fragments in the
  // log: its entry gets the page without update and with the same cache infos (so the same
  // ts): the paged-out page it was read back from when it holds one (Page::paged_out),
  // else a copy. Skips META_PID, COUNTER_PID and BATCH_MANIFEST_PID, free pages, pages
  // without fragments and pages already paged out, and an entry that is empty (no content
  // to drop; an evicted page id always has a filled entry, so it is only logged). A lost
  // compare-and-swap is retried against the new page. Always succeeds.
  Result<void> page_out(const std::vector<PageId>& pids, const epoch::Guard& guard);

  // page_out of every page id allocated so far, a few thousand at a time (each batch under
  // its own guard, what it replaced reclaimed before the next one when the calling thread
  // holds no guard). The cache's recency records are left as they are: a page read back
  // later is ranked anew.
  // Readers and writers may run meanwhile, as they do beside an eviction. Always succeeds.
  Result<void> page_out_all();

  // "PageCache { max: 12 free: Mutex { data: [9, 5] } }\n"
  std::string debug() const;

 private:
  struct Logged;
  template <class T>
  Result<Logged> log_fragment(PageId pid, LogKind role, const T& payload, std::uint64_t ts,
                              const epoch::Guard& guard);
  Result<void> settle(PageId pid, PageTable::Entry& entry, epoch::Shared<Page> old,
                      Page* installed, LogClaim& claim, bool replaces, const epoch::Guard& guard);
  Result<void> rewrite_blob_pointer(PageId pid, PageView view, bool& done,
                                    const epoch::Guard& guard);
  Result<void> note_access(PageId pid, std::uint64_t size, const epoch::Guard& guard);
};

// Pushes `pid` on the free list; run through the epoch facility once no reader can still
// hold the freed page. A pid already on the list panics "pid {} was double-freed".
void push_free_pid(FreeList& list, PageId pid);

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::CacheInfo);
VOSK_DEBUG_FORMATTER(vosk::Update);
VOSK_DEBUG_FORMATTER(vosk::Page);
VOSK_DEBUG_FORMATTER(vosk::PageView);
VOSK_DEBUG_FORMATTER(vosk::FreeList);
VOSK_DEBUG_FORMATTER(vosk::PageCache);
VOSK_DEBUG_FORMATTER(vosk::RootChange);
