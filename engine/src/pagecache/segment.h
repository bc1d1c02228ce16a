// The segment accountant: for every segment of `db`, whether it is free or in use, which
// pages still have live fragments in it and how many bytes those occupy. From that it
// decides where the next segment of the log goes, when a segment is mostly garbage and its
// pages must be relocated (the clean queue), when a segment may be reused, and when the end
// of the file can be cut off. It never moves data itself: the page cache relocates pages it
// takes from the clean queue.
//
// Segment states (index = segment offset / segment_size):
//   Free      no live data. `previous_lsn` is the base lsn it had before it was freed.
//   Active    the log is writing it, or its data is not yet known durable: replacements of
//             its pages are only noted (the deferred_ fields) until it is deactivated.
//   Inactive  durable; its live pages (`pids`, `rss`) are tracked exactly.
//   Draining  handed to the cleaners; only the counts matter. When replaced_pids reaches
//             max_pids nothing live remains and it becomes Free.
// Transitions: Free -> Active (`next`); Active -> Inactive (`stabilize`, once segment
// headers that were themselves written vouch for the base lsn of the following segment);
// Inactive -> Draining (less than 51 % live, or tip pressure); Draining -> Free (all pages
// replaced; it enters the free set at once, or when the segment holding its latest
// replacement is deactivated). A Free segment below the tip is reused by `next` (lowest
// offset first) or cut off when it is the last one below the tip.
//
// A segment's header is wiped when it is freed: overwritten with the header of
// FREED_SEGMENT_LSN, which names no segment (a wiped header is told from one that was zeroed
// or damaged, behind which recovery looks for the segment's messages). Its offset is used
// again only once a sync of `db` made that wipe durable (the log writer reports its syncs,
// `wipes_durable`): until then the windows of a new segment there could reach the disk
// before the wipe, or its new header after them, and a crash would leave the freed
// segment's old header over bytes of the new one; recovery reads a segment under a header
// only when those are its own bytes (iterator.h). Start-up wipes every free segment the
// same way, syncs those headers before anything else, and zeroes the rest of each.
//
// Truncation of the tail runs as a job on the io thread pool. The job and `next` share one
// cell per truncation: whichever comes first performs it, the other only reads its outcome.
// `next` therefore never waits for the pool while it holds the accountant's mutex (the write
// jobs queued on that pool take the same mutex), so a busy pool cannot deadlock it.
//
// Threads: a SegmentAccountant is not synchronised itself; it lives inside the io buffers
// behind one mutex (iobuf.h), taken blocking by segment allocation and the log writer and
// only tried by page updates, which otherwise push their work onto the lock-free
// DeferredSegmentOps stack for the next holder. The clean queue has its own mutex, taken
// after the accountant's (free_segment) or alone (the cleaners).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <span>
#include <vector>

#include "engine/src/arc.h"
#include "engine/src/config.h"
#include "engine/src/debug_format.h"
#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/page_cache.h"

namespace vosk {

// Pages still to relocate, per segment offset. Shared between the accountant and the
// cleaners (the flusher and page replacement). All members take the queue's own mutex.
class SegmentCleanQueue {
 public:
  // Inserts start -> pids; an existing entry for start panics.
  void add_pids(LogOffset start, std::set<PageId> pids);
  // The lowest page id of the lowest segment, removed from its set. An empty set is removed
  // and this call returns nothing (the next call looks at the next segment).
  std::optional<std::pair<PageId, LogOffset>> pop();
  // Drops the entry of a freed segment, if any.
  void remove(LogOffset start);
  // A copy of the queue (tests, debugging).
  std::map<LogOffset, std::set<PageId>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<LogOffset, std::set<PageId>> segments_;  // guarded by mu_
};

class Segment {
 public:
  struct Free {
    std::optional<Lsn> previous_lsn;
  };
  struct Active {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    std::uint64_t deferred_replaced_rss = 0;
    std::set<PageId> deferred_replaced_pids;
    std::set<PageId> pids;
    Lsn latest_replacement_lsn = 0;
    std::set<Lsn> can_free_upon_deactivation;
    std::set<Lsn> deferred_rm_blob;
  };
  struct Inactive {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    std::set<PageId> pids;
    std::uint64_t max_pids = 0;
    std::uint64_t replaced_pids = 0;
    Lsn latest_replacement_lsn = 0;
  };
  struct Draining {
    Lsn lsn = 0;
    std::uint64_t max_pids = 0;
    std::uint64_t replaced_pids = 0;
    Lsn latest_replacement_lsn = 0;
  };
  using Variant = std::variant<Free, Active, Inactive, Draining>;

  Segment() = default;
  explicit Segment(Variant v) : v_(std::move(v)) {}

  bool is_free() const { return std::holds_alternative<Free>(v_); }
  bool is_active() const { return std::holds_alternative<Active>(v_); }
  bool is_inactive() const { return std::holds_alternative<Inactive>(v_); }
  bool is_draining() const { return std::holds_alternative<Draining>(v_); }
  const Variant& state() const { return v_; }
  Variant& state() { return v_; }

  // The base lsn; "called lsn on Segment::Free" on a Free segment.
  Lsn lsn() const;

  // Active(Active { lsn: 0, rss: 40, ... }), Free(Free { previous_lsn: None }).
  std::string debug() const;

 private:
  Variant v_;
};

// One accountant operation left for the next holder of the accountant's mutex. A node of
// the lock-free stack below; alignment 8 so that the stack's words have three tag bits.
struct alignas(8) DeferredSegmentOp {
  enum class Kind : std::uint8_t { Replace, Link };
  Kind kind = Kind::Link;
  PageId pid = 0;
  Lsn lsn = 0;                   // Replace only: the new fragment's lsn
  CacheInfo cache_info;          // the new fragment
  std::vector<CacheInfo> old;    // Replace only: the fragments it supersedes
  DeferredSegmentOp* next = nullptr;
};

// The lock-free stack of DeferredSegmentOp. Pushes are compare-and-swap loops on the head
// (retried only when another push or a take changed the head in between); the holder of the
// accountant's mutex takes the whole stack with one exchange. Nodes are read only by that
// taker, and their memory goes through the epoch facility.
class DeferredSegmentOps {
 public:
  DeferredSegmentOps() = default;
  DeferredSegmentOps(const DeferredSegmentOps&) = delete;
  DeferredSegmentOps& operator=(const DeferredSegmentOps&) = delete;
  // Frees every node left (no other thread may touch the stack any more).
  ~DeferredSegmentOps();

  void push(std::unique_ptr<DeferredSegmentOp> op, const epoch::Guard& guard);
  // The whole stack, newest first; the caller owns the nodes.
  DeferredSegmentOp* take_all(const epoch::Guard& guard);
  bool empty() const { return head_.load_unprotected().is_null(); }

 private:
  epoch::Atomic<DeferredSegmentOp> head_;
};

// The outcome of one asynchronous truncation, performed by its job or by `next`, whichever
// comes first (see the header comment). Holds only its own mutex.
class TruncationCell {
 public:
  TruncationCell(Arc<File> file, LogOffset length, bool sync)
      : file_(std::move(file)), length_(length), sync_(sync) {}
  // Truncates the file (and syncs it, unless the database is temporary) unless that was
  // already done; returns the outcome.
  Result<void> run();

 private:
  std::mutex mu_;
  Arc<File> file_;
  LogOffset length_;
  bool sync_;
  std::optional<Result<void>> outcome_;  // guarded by mu_
};

// One fragment found in the state the accountant is rebuilt from: the page, the lsn and
// location of its message, and the bytes it occupies (a freed page's record counts 32).
struct RecoveredFragment {
  PageId pid = 0;
  Lsn lsn = 0;
  DiskPointer pointer = DiskPointer::new_inline(0);
  std::uint64_t size = 0;
};

// What the accountant is started from: the recovered stable lsn and active segment of the
// log, and every fragment still in use, in page order.
struct RecoveredSegments {
  std::optional<Lsn> stable_lsn;
  std::optional<LogOffset> active_segment;
  std::vector<RecoveredFragment> fragments;
};

class SegmentAccountant {
 public:
  // A fresh accountant: no segments, nothing free, tip 0.
  SegmentAccountant(RunningConfig config, Arc<SegmentCleanQueue> to_clean);
  SegmentAccountant(const SegmentAccountant&) = delete;
  SegmentAccountant& operator=(const SegmentAccountant&) = delete;
  // Writes nothing.
  ~SegmentAccountant();

  // Rebuilds the accountant from recovered state: every segment of `db` that holds a
  // fragment (or is the active one) is Active with its base lsn, the others are wiped on
  // disk (the freed segment's header, then zeros) and then freed (which may cut the file's
  // tail); every truncation is awaited.
  static Result<std::unique_ptr<SegmentAccountant>> start(RunningConfig config, Arc<SegmentCleanQueue> to_clean,
                                                          const RecoveredSegments& recovered);

  // The offset where the segment of base lsn `lsn` goes: the lowest free offset whose wipe
  // is durable, else the tip (after every truncation at or above it has completed).
  Result<LogOffset> next(Lsn lsn);
  // The number of header wipes made so far; any thread (the log writer reads it before it
  // syncs `db`).
  std::uint64_t wipes_made() const noexcept { return wipes_made_.load(std::memory_order_acquire); }
  // The first `count` wipes are durable: their offsets may be used again.
  void wipes_durable(std::uint64_t count);
  // Records a new fragment of `pid`.
  void mark_link(PageId pid, const CacheInfo& cache_info);
  // The new fragment replaces every one of `old`.
  Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old, const CacheInfo& new_cache_info);
  // The log is durable up to `stable_lsn`: deactivates the segments that makes safe.
  Result<void> stabilize(Lsn stable_lsn);

  // Applies a stack taken from DeferredSegmentOps, newest first, handing each node to the
  // guard for release. A failing Replace returns at once; the remaining nodes are dropped.
  Result<void> apply_deferred(DeferredSegmentOp* ops, const epoch::Guard& guard);

  // Read-only views for tests and for debugging.
  const std::vector<Segment>& segments() const { return segments_; }
  const std::set<LogOffset>& free() const { return free_; }
  LogOffset tip() const { return tip_; }
  Lsn max_stabilized_lsn() const { return max_stabilized_lsn_; }
  const std::map<Lsn, LogOffset>& ordering() const { return ordering_; }
  // Free offsets whose header wipe is not yet known durable.
  const std::map<LogOffset, std::uint64_t>& wiping() const { return wiping_; }
  std::size_t pending_truncations() const { return pending_truncations_.size(); }
  const Arc<SegmentCleanQueue>& clean_queue() const { return to_clean_; }

 private:
  std::uint64_t ss() const { return segment_size_; }
  Segment& segment_at(std::size_t index);  // grows `segments_` with Free entries
  Result<void> possibly_clean_or_free_segment(std::size_t index, Lsn lsn);
  // `wiped`: the segment's header is already zero on disk and durable (start-up).
  Result<void> free_segment(LogOffset start, bool wiped = false);
  void truncate(LogOffset length);
  Result<void> deactivate_segment(Lsn lsn);
  Result<void> wait_truncations(LogOffset from);

  RunningConfig config_;
  std::uint64_t segment_size_;
  std::vector<Segment> segments_;
  std::set<LogOffset> free_;
  LogOffset tip_ = 0;
  Lsn max_stabilized_lsn_ = -1;
  Arc<SegmentCleanQueue> to_clean_;
  std::map<Lsn, LogOffset> ordering_;
  std::map<LogOffset, std::shared_ptr<TruncationCell>> pending_truncations_;
  // Free offsets -> the number of their header wipe, while that wipe is not known durable.
  std::map<LogOffset, std::uint64_t> wiping_;
  std::atomic<std::uint64_t> wipes_made_{0};
  std::uint64_t wipes_durable_ = 0;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Segment);
