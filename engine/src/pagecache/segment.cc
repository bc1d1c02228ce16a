/*
 * Tracks every fixed-size segment of the log file through the states Free, Active, Inactive and
 * Draining, and back to Free. SegmentAccountant hands out segment offsets in `next`, records where
 * each page's fragments live through `mark_link` and `mark_replace`, and in `stabilize`
 * deactivates segments once the stable lsn has passed them. A sparse Inactive segment turns
 * Draining and its page ids go to the shared SegmentCleanQueue; a fully replaced one is freed,
 * which wipes its header and may queue TruncationCell jobs on the thread pool to cut the file's
 * tail. DeferredSegmentOps is a lock-free stack of link and replace operations that
 * `apply_deferred` later replays. `start` rebuilds all of this from recovered fragments.
 */
#include "engine/src/pagecache/segment.h"

#include <algorithm>
#include <vector>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/threadpool.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache::segment";

// Renders any iterable as "{a, b}" for logs and panics; for example {3, 7} gives "{3, 7}", and an
// empty set gives "{}".
template <class Set>
std::string set_form(const Set& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& v : s) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}", v);
  }
  return out + "}";
}

// Renders 5 as "Some(5)" and an empty optional as "None".
std::string optional_form(const std::optional<Lsn>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Rounds down to a multiple of the segment size; for example, lsn 9000 with ss 4096 gives 9000 -
// 808 = 8192.
Lsn segment_base(Lsn lsn, std::uint64_t ss) { return lsn - lsn % static_cast<Lsn>(ss); }

}  // namespace

// ---- SegmentCleanQueue ----

void SegmentCleanQueue::add_pids(LogOffset start, std::set<PageId> pids) {
  std::lock_guard<std::mutex> g(mu_);
  // emplace never overwrites, so a second add for the same start before `remove` panics rather
  // than merging pid sets.
  auto [it, inserted] = segments_.emplace(start, std::move(pids));
  (void)it;
  if (!inserted) panic("assertion failed: prev.is_none()");
}

// Hands out the smallest pid of the lowest-offset segment. When that segment's set is already
// empty, this call erases it and returns nullopt even if later segments still hold pids; the next
// call moves on to them.
std::optional<std::pair<PageId, LogOffset>> SegmentCleanQueue::pop() {
  std::lock_guard<std::mutex> g(mu_);
  auto it = segments_.begin();
  if (it == segments_.end()) return std::nullopt;
  if (it->second.empty()) {
    segments_.erase(it);
    return std::nullopt;
  }
  PageId pid = *it->second.begin();
  it->second.erase(it->second.begin());
  return std::pair{pid, it->first};
}

// Drops the segment's entry whatever pids it still holds, and does nothing when the start is
// absent.
void SegmentCleanQueue::remove(LogOffset start) {
  std::lock_guard<std::mutex> g(mu_);
  segments_.erase(start);
}

// Copies the whole map under the lock, so the caller can iterate without holding it.
std::map<LogOffset, std::set<PageId>> SegmentCleanQueue::snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return segments_;
}

// ---- Segment ----

Lsn Segment::lsn() const {
  // Free has no lsn and panics; each other state reports the base lsn it was activated with.
  struct V {
    Lsn operator()(const Free&) const { panic("called lsn on Segment::Free"); }
    Lsn operator()(const Active& a) const { return a.lsn; }
    Lsn operator()(const Inactive& a) const { return a.lsn; }
    Lsn operator()(const Draining& a) const { return a.lsn; }
  };
  return std::visit(V{}, v_);
}

// Formats every field of the current state, used when logging the whole segment table at start-up.
std::string Segment::debug() const {
  struct V {
    std::string operator()(const Free& f) const {
      return fmt::format("Free(Free {{ previous_lsn: {} }})", optional_form(f.previous_lsn));
    }
    std::string operator()(const Active& a) const {
      return fmt::format(
          "Active(Active {{ lsn: {}, rss: {}, deferred_replaced_rss: {}, deferred_replaced_pids: {}, pids: {}, "
          "latest_replacement_lsn: {}, can_free_upon_deactivation: {}, deferred_rm_blob: {} }})",
          a.lsn, a.rss, a.deferred_replaced_rss, set_form(a.deferred_replaced_pids), set_form(a.pids),
          a.latest_replacement_lsn, set_form(a.can_free_upon_deactivation), set_form(a.deferred_rm_blob));
    }
    std::string operator()(const Inactive& a) const {
      return fmt::format(
          "Inactive(Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, "
          "latest_replacement_lsn: {} }})",
          a.lsn, a.rss, set_form(a.pids), a.max_pids, a.replaced_pids, a.latest_replacement_lsn);
    }
    std::string operator()(const Draining& a) const {
      return fmt::format(
          "Draining(Draining {{ lsn: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} }})", a.lsn,
          a.max_pids, a.replaced_pids, a.latest_replacement_lsn);
    }
  };
  return std::visit(V{}, v_);
}

namespace {

// Only a Free segment may become Active: the previous_lsn is dropped, and the new state starts
// with zero rss and empty sets.
void free_to_active(Segment& seg, Lsn lsn) {
  VOSK_LOG(Trace, kTarget, "setting Segment to Active with new lsn {}", lsn);
  if (!seg.is_free()) panic("assertion failed: self.is_free()");
  Segment::Active a;
  a.lsn = lsn;
  seg = Segment(std::move(a));
}

// The base must equal the segment's own lsn. A pid already present stays once in the set, but its
// size is still added to rss.
void insert_pid(Segment& seg, PageId pid, Lsn base, std::uint64_t size) {
  auto* a = std::get_if<Segment::Active>(&seg.state());
  if (a == nullptr) panic("called insert_pid on {:?}", seg);
  if (a->lsn != base) panic("insert_pid specified lsn {} for pid {} in segment {:?}", base, pid, seg);
  a->pids.insert(pid);
  a->rss += size;
}

// Records that a page left this segment. Bytes always count as replaced, but the pid counts only
// when its replacement lies in another segment (replacement_lsn differs from the segment lsn),
// since a replacement in the same segment keeps the page live here.
void remove_pid(Segment& seg, PageId pid, Lsn replacement_lsn, std::uint64_t size) {
  VOSK_LOG(Trace, kTarget, "removing pid {} at lsn {} from segment {:?}", pid, replacement_lsn, seg);
  auto& st = seg.state();
  if (std::holds_alternative<Segment::Free>(st)) panic("called remove pid {} on Segment::Free", pid);
  if (auto* a = std::get_if<Segment::Active>(&st)) {
    if (!(a->lsn <= replacement_lsn)) panic("assertion failed: active.lsn <= replacement_lsn");
    // In an Active segment, nothing is applied yet; everything is deferred to deactivation, where
    // it is subtracted at once.
    if (replacement_lsn != a->lsn) a->deferred_replaced_pids.insert(pid);
    a->deferred_replaced_rss += size;
    a->latest_replacement_lsn = std::max(a->latest_replacement_lsn, replacement_lsn);
  } else if (auto* i = std::get_if<Segment::Inactive>(&st)) {
    if (!(i->lsn <= replacement_lsn)) panic("assertion failed: *lsn <= replacement_lsn");
    if (replacement_lsn != i->lsn) {
      i->pids.erase(pid);
      i->replaced_pids += 1;
    }
    // An Inactive segment applies the removal immediately, so its rss must cover the size.
    if (i->rss < size) panic("rss underflow removing {} bytes of pid {} from {:?}", size, pid, seg);
    i->rss -= size;
    i->latest_replacement_lsn = std::max(i->latest_replacement_lsn, replacement_lsn);
  } else {
    auto& d = std::get<Segment::Draining>(st);
    if (!(d.lsn <= replacement_lsn)) panic("assertion failed: *lsn <= replacement_lsn");
    if (replacement_lsn != d.lsn) d.replaced_pids += 1;
    d.latest_replacement_lsn = std::max(d.latest_replacement_lsn, replacement_lsn);
  }
}

// Moves the live pids out for the clean queue; the Draining state keeps only the counters needed
// to decide when the segment can be freed.
std::set<PageId> inactive_to_draining(Segment& seg, Lsn lsn) {
  auto* i = std::get_if<Segment::Inactive>(&seg.state());
  if (i == nullptr) panic("called inactive_to_draining on {:?}", seg);
  VOSK_LOG(Trace, kTarget, "setting Segment with lsn {} to Draining", i->lsn);
  if (!(lsn >= i->lsn)) panic("assertion failed: lsn >= inactive.lsn");
  std::set<PageId> pids = std::move(i->pids);
  Segment::Draining d{i->lsn, i->max_pids, i->replaced_pids, i->latest_replacement_lsn};
  seg = Segment(d);
  return pids;
}

}  // namespace

// ---- DeferredSegmentOps ----

DeferredSegmentOps::~DeferredSegmentOps() {
  // Runs only when no other thread can reach the stack, so every node is deleted directly rather
  // than retired through an epoch guard.
  DeferredSegmentOp* op = head_.load_unprotected().as_raw();
  while (op != nullptr) delete std::exchange(op, op->next);
}

void DeferredSegmentOps::push(std::unique_ptr<DeferredSegmentOp> op, const epoch::Guard& guard) {
  // The stack owns the node from here on; it is released by take_all's caller.
  DeferredSegmentOp* node = op.release();
  auto desired = epoch::Shared<DeferredSegmentOp>::from_raw(node);
  auto head = head_.load(guard);
  // Retried only when the head moved (another push, or a take) between the load and the
  // swap; each failure returns the newer head, so a push finishes once it is not overtaken.
  for (;;) {
    node->next = head.as_raw();
    auto r = head_.compare_exchange(head, desired, guard);
    if (r.ok) return;
    head = r.current;
  }
}

// Detaches the whole list in one swap, newest op first, and leaves the stack empty; the caller
// then owns every node.
DeferredSegmentOp* DeferredSegmentOps::take_all(const epoch::Guard& guard) {
  return head_.swap(epoch::Shared<DeferredSegmentOp>(), guard).as_raw();
}

// ---- TruncationCell ----

Result<void> TruncationCell::run() {
  // The outcome is cached, so whichever of the pool job or `wait_truncations` calls first performs
  // the cut, and any later call returns the same result.
  std::lock_guard<std::mutex> g(mu_);
  if (!outcome_) {
    VOSK_LOG(Debug, kTarget, "truncating file to length {}", length_);
    // Truncations of one free pass may run in any order: a later, longer one must not grow
    // the file back over an earlier, shorter one. Nothing writes at or above the length
    // meanwhile (the accountant hands out no offset there before this has run). The look at
    // the length and the cut are one step across every cell: two cells that both saw the
    // old length could otherwise cut in the wrong order and grow the file back.
    static std::mutex length_mu;
    std::lock_guard<std::mutex> lg(length_mu);
    Result<std::uint64_t> len = file_->len();
    Result<void> r;
    if (!len) {
      r = unexpected(std::move(len).error());
    } else if (*len > length_) {
      r = file_->set_len(length_);
      // sync_ is false for a temporary database (see `truncate`), which skips the sync.
      if (r && sync_) r = file_->sync_all();
    }
    outcome_ = std::move(r);
  }
  return *outcome_;
}

// ---- SegmentAccountant ----

SegmentAccountant::SegmentAccountant(RunningConfig config, Arc<SegmentCleanQueue> to_clean)
    : config_(std::move(config)), segment_size_(config_->segment_size), to_clean_(std::move(to_clean)) {}

SegmentAccountant::~SegmentAccountant() = default;

Segment& SegmentAccountant::segment_at(std::size_t index) {
  // Indexes beyond the table grow it with default-constructed segments, so callers may name any
  // segment derived from an offset.
  if (index >= segments_.size()) segments_.resize(index + 1);
  return segments_[index];
}

Result<void> SegmentAccountant::wait_truncations(LogOffset from) {
  // Takes every pending cut at or above `from`, out of the map, and runs them in ascending length
  // order.
  auto first = pending_truncations_.lower_bound(from);
  std::vector<std::shared_ptr<TruncationCell>> cells;
  for (auto it = first; it != pending_truncations_.end(); ++it) cells.push_back(std::move(it->second));
  pending_truncations_.erase(first, pending_truncations_.end());
  for (auto& cell : cells) {
    // Performs the truncation here when its job has not run yet: no wait on the pool.
    if (auto r = cell->run(); !r) {
      VOSK_LOG(Error, kTarget, "failed to shrink file: {:?}", r.error());
      return r;
    }
  }
  return {};
}

Result<LogOffset> SegmentAccountant::next(Lsn lsn) {
  // Segments are handed out per lsn window, so the lsn must start a segment; for example, 8192 is
  // accepted with ss 4096, but 8200 panics.
  if (lsn % static_cast<Lsn>(ss()) != 0) panic("unaligned Lsn provided to next!");
  VOSK_LOG(Trace, kTarget, "evaluating free list {:?} in SA::next", set_form(free_));
  LogOffset offset;
  // The lowest free offset whose wipe is durable.
  auto usable = std::find_if(free_.begin(), free_.end(), [&](LogOffset o) { return !wiping_.contains(o); });
  if (usable != free_.end()) {
    offset = *usable;
    free_.erase(usable);
  } else {
    // Growing the file reuses offsets that a pending truncation may still cut; for example, after
    // a queued cut to 8192, handing out 8192 first waits for that cut.
    if (auto r = wait_truncations(tip_); !r) return unexpected(std::move(r).error());
    offset = tip_;
    tip_ += ss();
    VOSK_LOG(Trace, kTarget, "advancing file tip from {} to {}", offset, tip_);
  }
  free_to_active(segment_at(offset / ss()), lsn);
  // Maps the segment's lsn to its offset, which lets stabilize and the free path find the segment
  // from an lsn.
  ordering_[lsn] = offset;
  VOSK_LOG(Debug, kTarget, "segment accountant returning offset: {} for lsn {} on deck: {:?}", offset, lsn,
           set_form(free_));
  // An lsn counts all log bytes ever written while offsets are reused, so a segment's lsn can
  // never be below its file offset.
  if (lsn < 0 || static_cast<LogOffset>(lsn) < offset) {
    panic("lsn {} should always be greater than or equal to lid {}", lsn, offset);
  }
  return offset;
}

void SegmentAccountant::mark_link(PageId pid, const CacheInfo& cache_info) {
  VOSK_LOG(Trace, kTarget, "mark_link pid {} at cache info {:?}", pid, cache_info);
  // The segment comes from the fragment's file offset, and its lsn window from the fragment's lsn;
  // both must name the same, not yet reused, activation.
  std::size_t index = cache_info.pointer.lid() / ss();
  Lsn base = segment_base(cache_info.lsn, ss());
  Segment& seg = segment_at(index);
  Lsn actual = seg.lsn();
  if (actual != base) {
    panic("segment somehow got reused by the time a link was marked on it. expected lsn: {} actual: {}", base,
          actual);
  }
  insert_pid(seg, pid, base, cache_info.log_size);
}

Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old,
                                             const CacheInfo& new_cache_info) {
  // The new version is linked before the old ones are removed, so the page is never absent from
  // the accounting.
  mark_link(pid, new_cache_info);
  Lsn base = segment_base(lsn, ss());
  VOSK_LOG(Trace, kTarget, "mark_replace pid {} from cache infos {:?} to cache info {:?} with lsn {}", pid,
           debug_cache_infos(old), new_cache_info, base);
  std::size_t new_index = new_cache_info.pointer.lid() / ss();
  segment_at(new_index);
  // A lone blob whose pointer was only re-logged keeps its file.
  bool schedule_rm_blob = !(old.size() == 1 && old[0].pointer.is_blob());
  // Sizes are summed per segment so that each segment sees the pid once; for example, old
  // fragments of 100 and 50 bytes in segment 2 give one remove_pid of 150.
  std::map<std::size_t, std::uint64_t> removals;
  for (const CacheInfo& ci : old) {
    if (schedule_rm_blob && ci.pointer.is_blob()) {
      VOSK_LOG(Trace, kTarget, "queueing blob removal for {} in our own segment", ci.pointer);
      // Blob removal waits on the segment holding the new version: an Active one removes it at
      // deactivation, once the replacement is stable.
      Segment& own = segments_[new_index];
      Lsn blob = ci.pointer.blob_lsn();
      if (auto* a = std::get_if<Segment::Active>(&own.state())) {
        a->deferred_rm_blob.insert(blob);
      } else if (own.is_free()) {
        panic("remove_blob called on a Free Segment");
      } else {
        VOSK_LOG(Trace, kTarget,
                 "directly removing blob {} that was referred-to in a segment that has already been marked as "
                 "Inactive or Draining.",
                 blob);
        (void)remove_blob(config_, blob);
      }
    }
    std::size_t index = ci.pointer.lid() / ss();
    segment_at(index);
    removals[index] += ci.log_size;
  }
  for (const auto& [index, size] : removals) {
    // base is the segment window of the replacing lsn, and remove_pid compares it with each old
    // segment's lsn.
    remove_pid(segments_[index], pid, base, size);
    if (auto r = possibly_clean_or_free_segment(index, new_cache_info.lsn); !r) return r;
  }
  return {};
}

Result<void> SegmentAccountant::possibly_clean_or_free_segment(std::size_t index, Lsn lsn) {
  LogOffset start = index * ss();
  {
    Segment& seg = segment_at(index);
    // The integer percentage must stay under 51 to drain; with ss 1000, an rss of 500 gives 50 and
    // drains, while 510 gives 51 and stays.
    if (auto* i = std::get_if<Segment::Inactive>(&seg.state()); i != nullptr && i->rss * 100 / ss() < 51) {
      VOSK_LOG(Trace, kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment", start);
      to_clean_->add_pids(start, inactive_to_draining(seg, lsn));
    }
  }
  Segment& seg = segments_[index];
  Lsn old_lsn = seg.lsn();
  auto* d = std::get_if<Segment::Draining>(&seg.state());
  // Frees only once every pid counted at deactivation (max_pids) has been replaced elsewhere.
  if (d == nullptr || d->replaced_pids != d->max_pids) return {};

  VOSK_LOG(Trace, kTarget, "setting Segment with lsn {} to Free", old_lsn);
  if (!(lsn >= old_lsn)) panic("assertion failed: lsn >= old_lsn");
  Lsn replacement_lsn = d->latest_replacement_lsn;
  seg = Segment(Segment::Free{old_lsn});

  // A segment none of whose pages was replaced elsewhere has no replacing segment to wait
  // for; nor has one whose replacing segment was itself freed (it was durable before that).
  auto found = ordering_.find(replacement_lsn);
  if (found != ordering_.end()) {
    Segment& replacing = segment_at(found->second / ss());
    if (auto* a = std::get_if<Segment::Active>(&replacing.state())) {
      VOSK_LOG(Trace, kTarget, "deferring free of segment {} in possibly_clean_or_free_segment", start);
      // Freed when that replacing segment deactivates, so the old data is not reused before the
      // new data is stable.
      a->can_free_upon_deactivation.insert(old_lsn);
      return {};
    }
  }
  // Freeing now relies on the replacement already lying below the stabilized point.
  if (!(replacement_lsn <= max_stabilized_lsn_)) panic("assertion failed: replacement_lsn <= self.max_stabilized_lsn");
  return free_segment(start);
}

// Counts only grow. Each wipe at or below the count is durable, and its offset becomes usable by
// `next`; for example, wiping {4096:3, 8192:5} with count 4 releases 4096.
void SegmentAccountant::wipes_durable(std::uint64_t count) {
  wipes_durable_ = std::max(wipes_durable_, count);
  std::erase_if(wiping_, [&](const auto& w) { return w.second <= wipes_durable_; });
}

// The segment must already be Free in the table and absent from the free list, and it must lie
// below the tip.
Result<void> SegmentAccountant::free_segment(LogOffset start, bool wiped) {
  VOSK_LOG(Debug, kTarget, "freeing segment {}", start);
  VOSK_LOG(Debug, kTarget, "free list before free {:?}", set_form(free_));
  to_clean_->remove(start);
  std::size_t index = start / ss();
  Segment& seg = segment_at(index);
  if (start >= tip_) panic("freed a segment at {} above our current file tip {}, please report this bug!", start, tip_);
  if (!seg.is_free()) panic("assertion failed: self.segments[idx].is_free()");
  if (free_.contains(start)) panic("double-free of a segment occurred");
  // A temporary database is never recovered: its headers need no wipe.
  if (!wiped && !config_->temporary) {
    // The freed-segment header makes a crash recovery skip the old contents of this segment.
    static const auto kFreedHeader = SegmentHeader::encode(FREED_SEGMENT_LSN, -1);
    if (auto w = config_.file()->pwrite_all(kFreedHeader, start); !w) return w;
    // The wipe number is 1-based (fetch_add returns the earlier value) and is compared with the
    // count given to `wipes_durable`.
    wiping_[start] = wipes_made_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  free_.insert(start);
  // The ordering entry of the segment's last activation goes too, so later lookups of that lsn
  // find nothing.
  if (auto prev = std::get<Segment::Free>(seg.state()).previous_lsn) {
    VOSK_LOG(Trace, kTarget, "removing segment {} with lsn {} from ordering", start, *prev);
    ordering_.erase(*prev);
  }
  // Cuts free segments off the top, always keeping one; with ss 4096, tip 16384 and free {4096,
  // 8192, 12288}, it cuts to 12288, then to 8192, and stops with {4096}.
  while (tip_ != 0 && free_.size() > 1 && free_.contains(tip_ - ss())) {
    LogOffset length = tip_ - ss();
    free_.erase(length);
    // A cut segment is no longer handed out, so its wipe no longer needs to become durable.
    wiping_.erase(length);
    VOSK_LOG(Trace, kTarget, "asynchronously truncating file to length {}", length);
    truncate(length);
  }
  return {};
}

void SegmentAccountant::truncate(LogOffset length) {
  if (length % ss() != 0) panic("new length must be io-buf-len aligned");
  // The tip drops at once, while the cut itself may still be pending; `next` waits for it before
  // growing the file again.
  tip_ = length;
  auto cell = std::make_shared<TruncationCell>(config_.file(), length, !config_->temporary);
  // A job that cannot be queued leaves the truncation to `next` (or to start-up).
  (void)ThreadPool::pool().enqueue(make_pool_job([cell] { (void)cell->run(); }));
  if (pending_truncations_.contains(length)) {
    panic("somehow segment {} was truncated before the previous truncation completed", length);
  }
  pending_truncations_.emplace(length, std::move(cell));
}

Result<void> SegmentAccountant::stabilize(Lsn stable_lsn) {
  const Lsn ssl = static_cast<Lsn>(ss());
  // Gives the start of the segment before the one holding stable_lsn; with ss 4096, 10000 gives (2
  // - 1) * 4096 = 4096, and anything below 4096 gives -4096, which deactivates nothing.
  Lsn normalized = (stable_lsn / ssl - 1) * ssl;
  VOSK_LOG(Trace, kTarget, "stabilize({}), normalized: {}, last: {}", stable_lsn, normalized, max_stabilized_lsn_);
  if (max_stabilized_lsn_ >= normalized) {
    VOSK_LOG(Trace, kTarget, "expected stabilization lsn {} to be greater than the previous value of {}", normalized,
             max_stabilized_lsn_);
    return {};
  }
  std::vector<Lsn> to_deactivate;
  // Collected first because deactivation frees segments, and freeing erases ordering entries.
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= normalized; ++it) {
    to_deactivate.push_back(it->first);
  }
  // Raised before deactivating, so the freeing path's check that a replacement lies at or below it
  // holds for these segments.
  max_stabilized_lsn_ = normalized;
  for (Lsn lsn : to_deactivate) {
    if (auto r = deactivate_segment(lsn); !r) return r;
  }
  return {};
}

Result<void> SegmentAccountant::deactivate_segment(Lsn lsn) {
  auto found = ordering_.find(lsn);
  if (found == ordering_.end()) panic("no entry found for key");
  LogOffset start = found->second;
  std::size_t index = start / ss();
  Segment& seg = segment_at(index);
  VOSK_LOG(Trace, kTarget, "deactivating segment with lid {} lsn {}: {:?}", start, lsn, seg);
  if (auto* a = std::get_if<Segment::Active>(&seg.state())) {
    VOSK_LOG(Trace, kTarget, "setting Segment with lsn {} to Inactive", a->lsn);
    if (!(lsn >= a->lsn)) panic("assertion failed: lsn >= active.lsn");
    // The replacing data in this segment is now stable, so blobs it superseded can go.
    for (Lsn blob : a->deferred_rm_blob) {
      VOSK_LOG(Trace, kTarget, "removing blob {} while transitioning segment lsn {} to Inactive", blob, a->lsn);
      (void)remove_blob(config_, blob);
    }
    if (a->rss < a->deferred_replaced_rss) panic("rss underflow deactivating {:?}", seg);
    Segment::Inactive in;
    in.lsn = a->lsn;
    // Deferred replacements are applied here at once. max_pids is the pid count before they are
    // removed, and replaced_pids counts them, so the segment frees once the two are equal.
    in.rss = a->rss - a->deferred_replaced_rss;
    in.max_pids = a->pids.size();
    in.replaced_pids = a->deferred_replaced_pids.size();
    in.latest_replacement_lsn = a->latest_replacement_lsn;
    in.pids = std::move(a->pids);
    for (PageId pid : a->deferred_replaced_pids) in.pids.erase(pid);
    std::set<Lsn> can_free = std::move(a->can_free_upon_deactivation);
    seg = Segment(std::move(in));
    // Segments that were waiting for this one to become stable are freed now; none may be this
    // segment itself.
    for (Lsn freed : can_free) {
      auto f = ordering_.find(freed);
      if (f == ordering_.end()) panic("no entry found for key");
      if (f->second == start) panic("assertion failed: segment_start != start");
      if (auto r = free_segment(f->second); !r) return r;
    }
  }
  if (auto r = possibly_clean_or_free_segment(index, lsn); !r) return r;

  // Tip pressure: with many free segments, relocate the highest Inactive one so that the
  // tail of the file can become free and be cut off.
  std::uint64_t free_count = 0, inactive = 0;
  for (const Segment& s : segments_) {
    free_count += s.is_free() ? 1 : 0;
    inactive += s.is_inactive() ? 1 : 0;
  }
  // With 7 free and 6 inactive, 700 / 14 = 50 triggers; with 6 and 6, 600 / 13 = 46 does not.
  if (free_count * 100 / (1 + free_count + inactive) >= 50 && inactive >= 6) {
    for (std::size_t i = segments_.size(); i-- > 0;) {
      if (segments_[i].is_inactive()) {
        to_clean_->add_pids(i * ss(), inactive_to_draining(segments_[i], lsn));
        break;
      }
    }
  }
  return {};
}

Result<void> SegmentAccountant::apply_deferred(DeferredSegmentOp* ops, const epoch::Guard& guard) {
  // Every node goes to the guard first, so that a failure part-way still releases them all.
  for (DeferredSegmentOp* op = ops; op != nullptr; op = op->next) guard.defer_destroy(op);
  // Ops run newest first, in the order take_all returns them.
  for (DeferredSegmentOp* op = ops; op != nullptr; op = op->next) {
    if (op->kind == DeferredSegmentOp::Kind::Link) {
      mark_link(op->pid, op->cache_info);
    } else if (auto r = mark_replace(op->pid, op->lsn, op->old, op->cache_info); !r) {
      return r;
    }
  }
  return {};
}

Result<std::unique_ptr<SegmentAccountant>> SegmentAccountant::start(RunningConfig config,
                                                                    Arc<SegmentCleanQueue> to_clean,
                                                                    const RecoveredSegments& recovered) {
  auto sa = std::make_unique<SegmentAccountant>(config, std::move(to_clean));
  const std::uint64_t ss = sa->ss();
  auto file_len = config.file()->len();
  if (!file_len) return unexpected(std::move(file_len).error());
  // Rounds up, so a partial tail counts as a segment; for example, 10000 bytes with ss 4096 gives
  // 3.
  std::size_t count = static_cast<std::size_t>((*file_len + ss - 1) / ss);
  sa->segments_.resize(count);

  if (recovered.active_segment) {
    LogOffset tip_lid = *recovered.active_segment;
    std::size_t tip_index = tip_lid / ss;
    // The active segment may start exactly at the end of the file; one further on means the
    // recovered state is corrupt.
    if (tip_index == sa->segments_.size()) sa->segments_.emplace_back();
    if (sa->segments_.size() <= tip_index) {
      VOSK_LOG(Error, kTarget, "failed to properly initialize segments, suspected disk corruption");
      return corruption();
    }
    Lsn s = recovered.stable_lsn.value_or(0);
    Lsn base = segment_base(s, ss);
    VOSK_LOG(Trace, kTarget, "setting segment for tip_lid {} to stable_lsn {}", tip_lid, base);
    // A tip segment with no recovered fragments still becomes Active, at the window of the stable
    // lsn.
    if (sa->segments_[tip_index].is_free()) {
      VOSK_LOG(Trace, kTarget, "(snapshot) recovering segment with base lsn {}", base);
      free_to_active(sa->segments_[tip_index], base);
    }
  }

  for (const RecoveredFragment& f : recovered.fragments) {
    std::size_t index = f.pointer.lid() / ss;
    VOSK_LOG(Trace, kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", f.lsn,
             f.pointer.lid(), f.size, f.pid, index);
    Lsn base = segment_base(f.lsn, ss);
    Segment& seg = sa->segment_at(index);
    // Every segment with a recovered fragment restarts as Active; a later `stabilize` deactivates
    // it.
    if (seg.is_free()) {
      VOSK_LOG(Trace, kTarget, "(snapshot) recovering segment with base lsn {}", base);
      free_to_active(seg, base);
    }
    insert_pid(seg, f.pid, base, f.size);
  }

  std::vector<LogOffset> free_starts;
  for (std::size_t i = 0; i < sa->segments_.size(); ++i) {
    LogOffset start = i * ss;
    // Leaves the tip at the end of the last segment in the table.
    if (start >= sa->tip_) {
      sa->tip_ = start + ss;
      VOSK_LOG(Trace, kTarget, "raised self.tip to {} during SA initialization", sa->tip_);
    }
    if (sa->segments_[i].is_free()) free_starts.push_back(start);
  }

  // Each free segment is wiped before it is freed: freeing may queue a truncation of the
  // file's tail, and a write after it would race with it and could grow the file again
  // past the new tip. Its header becomes the freed segment's, made durable before anything
  // else (so that no crash leaves an old header over zeroed bytes, and before any of these
  // offsets can be used again), and the rest of the segment is zeroed. The next start's
  // header scan passes over such a segment without reading it.
  static const auto kFreedHeader = SegmentHeader::encode(FREED_SEGMENT_LSN, -1);
  for (LogOffset start : free_starts) {
    if (auto r = config.file()->pwrite_all(kFreedHeader, start); !r) return unexpected(std::move(r).error());
  }
  // One sync covers all wiped headers before any zeroing and before any free offset can be handed
  // out.
  if (!free_starts.empty() && !config->temporary) {
    if (auto r = config.file()->sync_data(); !r) return unexpected(std::move(r).error());
  }
  std::vector<std::uint8_t> zeros(ss - SEG_HEADER_LEN, 0);
  for (LogOffset start : free_starts) {
    if (auto r = config.file()->pwrite_all(zeros, start + SEG_HEADER_LEN); !r) return unexpected(std::move(r).error());
    // wiped=true skips a second header write; freeing may already queue tail truncations.
    if (auto r = sa->free_segment(start, /*wiped=*/true); !r) return unexpected(std::move(r).error());
  }
  // Runs every queued truncation before the accountant is returned.
  if (auto r = sa->wait_truncations(0); !r) return unexpected(std::move(r).error());

  VOSK_LOG(Trace, kTarget, "initialized self.segments to {:?}", [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < sa->segments_.size(); ++i) out += (i ? ", " : "") + sa->segments_[i].debug();
    return out + "]";
  }());
  for (std::size_t i = 0; i < sa->segments_.size(); ++i) {
    // The ordering is rebuilt from surviving segments only; free ones keep no entry.
    if (!sa->segments_[i].is_free()) sa->ordering_[sa->segments_[i].lsn()] = i * ss;
  }
  VOSK_LOG(Trace, kTarget, "initialized self.ordering to {:?}", [&] {
    std::string out = "{";
    bool first = true;
    for (const auto& [l, o] : sa->ordering_) {
      out += fmt::format("{}{}: {}", first ? "" : ", ", l, o);
      first = false;
    }
    return out + "}";
  }());
  // Truncation and tip raising must leave every free segment below the tip.
  if (!sa->free_.empty() && !(sa->tip_ > *sa->free_.rbegin())) {
    panic("expected recovered tip {} to be above max item in recovered free list {:?}", sa->tip_,
          set_form(sa->free_));
  }
  VOSK_LOG(Debug, kTarget, "SA starting with tip {} stable {} free {:?}", sa->tip_, sa->max_stabilized_lsn_,
           set_form(sa->free_));
  return sa;
}

}  // namespace vosk
