// Io buffers: the in-memory windows through which every message reaches `db`.
//
// An IoBuf is one window of one segment: a segment-sized, 8192-byte-aligned block shared by
// the successive windows of that segment, and the window's place in it (base, file offset,
// lsn, capacity). Writers claim a slice of the current window with one compare-and-swap on
// its 64-bit header word, fill it without any lock and complete it (reservation.h). When a
// window is full, or someone needs its data durable, it is sealed; its successor is
// installed at once (the rest of the same segment, or a new segment placed by the segment
// accountant with a fresh segment header); and as soon as its last writer has exited, it is
// written to `db`, made durable and its lsn range recorded, by one job on the io thread pool
// or, when the sealer is a flush that waits for it anyway and no writer is left, by that
// flush itself. The stable lsn advances only over a contiguous prefix of written ranges.
// A flush seals the open window only once every earlier window is durable; until then its
// caller waits, so that the messages of all the flushes arriving during one write go out
// with the next write and sync (group commit).
//
// The header word:
//   bits 0-23   offset: bytes claimed so far, relative to the window's base
//   bits 24-30  writers: claims not yet completed or aborted (at most 127)
//   bit  31     sealed: no further claims; written when writers reaches 0
//   bit  32     maxed: the segment is finished; its tail is padded and the next window
//               starts a new segment
//   bits 33-63  zero
// Every window has a header word of its own, which starts at its first claim's offset with
// the other fields clear: a word never comes back to a value it had (the offset only grows
// and a writer only joins with a claim that grows it), so compare-and-swap on it needs no
// counter against a value that went and came back.
// A window never lets the offset reach 2^24: with 16 MiB segments a claim ending exactly at
// the segment's end would carry into the writers, so such a claim seals the window instead.
//
// Durability: a written window is synced with fdatasync (data and the file length), and the
// blob files its messages point to have been synced by their writers (BlobSync), before its
// range is marked; a temporary database skips the sync. The first failed write or sync
// becomes the database's fatal error (RunningConfig::set_global_error): its range is never
// marked, so the stable lsn never passes it, and every later claim, exit that would start a
// write, and durability wait returns it.
//
// Locks, outermost first: the segment accountant's mutex (`sa_mu`: blocking in segment
// allocation and in the write job, only tried by page updates), then the clean queue's
// mutex (segment.h). The intervals mutex (with `interval_updated`) is never held together
// with the accountant's. Claims take no lock.
//
// Deferred functions (epoch.h) run inside whichever pin of a thread's outermost guard
// collects them, and may be hundreds at a time: so no guard that may be its thread's
// outermost is pinned while the intervals mutex or the accountant's is held (make_stable and
// maybe_seal pin before they lock; the write job pins before it takes the accountant's
// mutex), and no deferred function takes either of them, nor the clean queue's mutex. The
// deferred functions of the io buffers release replaced windows (whose segment buffer goes
// back to the buffer pool, under the pool's own mutex) and raise `max_header_stable_lsn`
// (atomic only).
//
// Lifetime: IoBufs is shared (std::shared_ptr) by the Log, every queued write job and every
// sealed window that still has writers (see IoBuf); a Reservation keeps it alive by being
// counted as a writer, without a handle of its own, so that a claim writes no shared
// reference count. The current IoBuf is reached through an epoch-protected pointer that
// holds one reference; a replaced window's reference is released through the epoch
// facility. When the last handle goes, no job is left and only the current window may
// still have writers: it is sealed, and once its last writer has exited (at once when it
// has none) it is written directly, `db` is synced (unless temporary) and the IoBufs is
// freed. The last writer does that in its exit, or, when it still has a blob to make
// durable after leaving the window, in a job on the io pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/arc.h"
#include "engine/src/config.h"
#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/src/pagecache/segment.h"

namespace vosk {

inline constexpr std::uint64_t MAX_IOBUF_WRITERS = 127;
inline constexpr std::size_t IOBUF_ALIGNMENT = 8192;
// A window file offset that was never set.
inline constexpr LogOffset UNSET_LOG_OFFSET = ~LogOffset{0};

namespace header {
inline constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << 24) - 1;
inline constexpr std::uint64_t kWriterOne = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kWritersMask = std::uint64_t{0x7f} << 24;
inline constexpr std::uint64_t kSealedBit = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kMaxedBit = std::uint64_t{1} << 32;

constexpr std::uint64_t offset(std::uint64_t h) noexcept { return h & kOffsetMask; }
constexpr std::uint64_t n_writers(std::uint64_t h) noexcept { return (h & kWritersMask) >> 24; }
constexpr bool is_sealed(std::uint64_t h) noexcept { return (h & kSealedBit) != 0; }
constexpr bool is_maxed(std::uint64_t h) noexcept { return (h & kMaxedBit) != 0; }
}  // namespace header

// Segment buffers whose segment was written, kept for the next segments: memory that was
// already touched costs no page faults when it is filled again. Keeps at most a few (about
// 8 MiB, at least two); any thread.
class BufferPool {
 public:
  explicit BufferPool(std::size_t len) : len_(len), keep_(std::max<std::size_t>(2, (8u << 20) / len)) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();
  // A kept buffer, or a new allocation ("failed to allocate critical IO buffer" when there
  // is no memory).
  std::uint8_t* take();
  void give_back(std::uint8_t* data) noexcept;
  std::size_t len() const noexcept { return len_; }

 private:
  const std::size_t len_;
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<std::uint8_t*> spare_;  // guarded by mu_
};

// The segment-sized, 8192-byte-aligned memory shared by the windows of one segment; goes
// back to its pool with the last window.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)), data_(pool_->take()) {}
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { pool_->give_back(data_); }
  std::uint8_t* data() const noexcept { return data_; }
  std::size_t len() const noexcept { return pool_->len(); }

 private:
  std::shared_ptr<BufferPool> pool_;
  std::uint8_t* data_;
};

// The durability of one blob file written under a reservation of a window: the writer
// syncs the file (and the `blobs` directory) after it left the window, while the window is
// being written; the window's range is marked stable only after every such sync of it has
// succeeded. Any thread.
class BlobSync {
 public:
  void done(Result<void> outcome);
  Result<void> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<void>> outcome_;  // guarded by mu_
};

class IoBufs;

// One window of one segment. Reference counted (intrusively): the current-window pointer
// holds one reference, every queued write job one; the header word has a 128-byte line of
// its own. Everything but `header` and the hand-over fields is fixed before the window is
// published.
//
// A writer takes no reference: being counted in the header's writers keeps the window (and
// its IoBufs) alive. While the window is current, the current-window pointer holds it; the
// sealer of a window that still has writers takes one reference and one handle of the
// IoBufs for them before it arrives at the hand-over, and the window's last writer arrives
// there too on its exit: whichever of the two arrives second starts the write with them.
class alignas(128) IoBuf {
 public:
  alignas(128) std::atomic<std::uint64_t> header{0};
  alignas(128) Arc<AlignedBuffer> buf;
  std::size_t base = 0;
  LogOffset offset = UNSET_LOG_OFFSET;
  Lsn lsn = 0;
  std::size_t capacity = 0;
  Lsn stored_max_stable_lsn = -1;
  // Where claims start: SEG_HEADER_LEN in a window that begins with a segment header, else 0.
  std::size_t claims_from = 0;

  // Blob files of this window's messages still to be made durable (see BlobSync).
  void add_blob_sync(std::shared_ptr<BlobSync> sync);
  std::vector<std::shared_ptr<BlobSync>> take_blob_syncs();

  // Records lsn and max_stable_lsn, writes the segment header at the start of `buf` and
  // sets the header word to a fresh window's with offset 20.
  void store_segment_header(Lsn segment_lsn, Lsn max_stable_lsn);

  void acquire() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  friend class IoBufs;
  // Written once or twice per window, by its sealer, its last writer and its write jobs:
  // kept off the line of the read-mostly fields above.
  alignas(128) std::atomic<std::size_t> refs_{1};
  // Arrivals at the hand-over (sealer and last writer); the second starts the write.
  std::atomic<unsigned> handover_{0};
  // The handle the sealer keeps for the writers; set before its arrival.
  std::shared_ptr<IoBufs> writers_hold_;
  // Sealed by the close of its IoBufs (the last handle went while it had writers): its last
  // writer finishes the close.
  std::atomic<bool> final_{false};
  std::mutex blobs_mu_;
  std::vector<std::shared_ptr<BlobSync>> blobs_;  // guarded by blobs_mu_
};

// One counted reference to an IoBuf.
class IoBufRef {
 public:
  IoBufRef() = default;
  // Takes a new reference (the caller keeps its own).
  static IoBufRef share(IoBuf* p) {
    p->acquire();
    return IoBufRef(p);
  }
  // Adopts a reference the caller owned.
  static IoBufRef adopt(IoBuf* p) { return IoBufRef(p); }
  IoBufRef(IoBufRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  IoBufRef& operator=(IoBufRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  IoBufRef(const IoBufRef& o) noexcept : p_(o.p_) {
    if (p_) p_->acquire();
  }
  IoBufRef& operator=(const IoBufRef& o) noexcept {
    IoBufRef copy(o);
    *this = std::move(copy);
    return *this;
  }
  ~IoBufRef() { reset(); }
  void reset() noexcept {
    if (p_) std::exchange(p_, nullptr)->release();
  }
  IoBuf* get() const noexcept { return p_; }
  IoBuf* operator->() const noexcept { return p_; }
  IoBuf& operator*() const noexcept { return *p_; }

 private:
  explicit IoBufRef(IoBuf* p) : p_(p) {}
  IoBuf* p_ = nullptr;
};

// The durable ranges that are not yet contiguous with the stable point.
struct StableIntervals {
  // Closed ranges, sorted in descending order of (low, high): the last is the lowest.
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges;
  // Batch low -> high; nothing adds to it, so it never limits the stable lsn.
  std::map<Lsn, Lsn> batches;
  Lsn stable_lsn = -1;
};

// Where the log resumes: the recovered stable lsn and the offset of the segment the log was
// writing, each optional.
struct RecoveredLogPosition {
  std::optional<Lsn> stable_lsn;
  std::optional<LogOffset> active_segment;
};

class IoBufs : public std::enable_shared_from_this<IoBufs> {
 public:
  // Builds the io buffers with their first window (see logger.h for the Log around them).
  static Result<std::shared_ptr<IoBufs>> start(RunningConfig config, std::unique_ptr<SegmentAccountant> sa,
                                               Arc<SegmentCleanQueue> clean_queue, RecoveredLogPosition position);
  IoBufs(const IoBufs&) = delete;
  IoBufs& operator=(const IoBufs&) = delete;

  // Seals `iobuf` if it is still open with header h, installs its successor and, when no
  // writer is left, starts its write: as a job on the io pool, or on this thread with
  // `write_here` (a caller that waits for it anyway). Several threads may call it for one
  // window; only the one whose swap succeeds carries on, the others return success.
  Result<void> maybe_seal(IoBuf& iobuf, std::uint64_t h, bool from_reserve, bool write_here = false);

  // Waits until the log is durable up to `lsn`; returns how many lsns became stable during
  // the call. With `partial`, also returns as soon as `lsn` lies in a synced range above a
  // gap. The window that holds `lsn` is sealed if it is still open once every earlier
  // window is durable: while an earlier write is in flight, the waiters of the open window
  // wait for it, and then one seal makes all of their messages durable with one write and
  // one sync (group commit).
  Result<std::uint64_t> make_stable(Lsn lsn, bool partial);

  // A writer's exit from `iobuf` (reservation.h): drops one writer; the exit that leaves a
  // sealed window without writers arrives at its hand-over (see IoBuf). The writer must not
  // touch the window or the IoBufs afterwards. `syncs_after`: the writer still makes a blob
  // durable after this call, so a final write that waits for that blob is not run here.
  Result<void> exit_reservation(IoBuf& iobuf, bool syncs_after = false);

  // Page updates: apply mark_replace now when the accountant's mutex is free, else defer it.
  Result<void> sa_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old, const CacheInfo& new_cache_info,
                               const epoch::Guard& guard);
  // Links are always deferred to the next holder of the accountant's mutex.
  void defer_mark_link(PageId pid, const CacheInfo& cache_info, const epoch::Guard& guard);

  // Runs `f(SegmentAccountant&)` under the accountant's mutex (blocking), after applying the
  // deferred operations. For the flusher's and tests' inspection.
  template <class F>
  auto with_accountant(F&& f, const epoch::Guard& guard) {
    std::lock_guard<std::mutex> g(sa_mu_);
    (void)sa_->apply_deferred(deferred_.take_all(guard), guard);
    return std::forward<F>(f)(*sa_);
  }

  // The write of one sealed window (its bytes, the sync, the durability of its blobs), and
  // the bookkeeping of one written range (run by the
  // write job; public for tests of the stable-interval rules).
  Result<void> write_to_log(IoBuf& iobuf);
  void mark_interval(Lsn whence, std::uint64_t len);

  const RunningConfig& config() const noexcept { return config_; }
  // The current window (valid while `guard` lives).
  IoBuf* current(const epoch::Guard& guard) const { return iobuf_.load(guard).as_raw(); }
  Lsn stable_lsn() const noexcept { return stable_lsn_.load(); }
  // The highest lsn reserved so far (the last byte of the latest claim), read off the
  // current window's header word, so that no claim writes a shared counter for it: every
  // lsn below the current window belongs to a sealed window, and a window that holds no
  // claim yet adds nothing.
  Lsn max_reserved_lsn() const;
  Lsn max_header_stable_lsn() const noexcept { return max_header_stable_lsn_->load(); }
  StableIntervals intervals_snapshot();
  const Arc<SegmentCleanQueue>& clean_queue() const noexcept { return clean_queue_; }

  // IoBufs { buf: 0x... }
  std::string debug() const;

 private:
  IoBufs(RunningConfig config, std::unique_ptr<SegmentAccountant> sa, Arc<SegmentCleanQueue> clean_queue);
  // Stores the fatal error and wakes every waiter.
  void fail(Error error);
  void notify_waiters();
  // Whether make_stable(lsn) should seal the window `cur` with header h now.
  bool sealable(const IoBuf& cur, std::uint64_t h, Lsn lsn) const;
  ~IoBufs();
  // Run when the last handle goes: seals the current window and finishes the close at once
  // when it has no writers, else leaves that to its last writer.
  void close() noexcept;
  // The final write of the sealed current window `cur` (unless it holds nothing or a fatal
  // error is stored), the sync of `db`, and the end of this object.
  void finish_close(IoBuf& cur) noexcept;
  // The hand-over of a sealed window that had writers when it was sealed: the sealer and
  // the last writer each arrive once; the second starts the write (see IoBuf).
  Result<void> hand_over(IoBuf& iobuf, std::string_view target, bool syncs_after);
  // Queues the write job of a sealed window without writers.
  void spawn_write(std::shared_ptr<IoBufs> self, IoBufRef iobuf, std::string_view target);

  RunningConfig config_;
  Arc<File> file_;
  std::uint64_t segment_size_;

  std::mutex intervals_mu_;
  StableIntervals intervals_;  // guarded by intervals_mu_
  std::condition_variable interval_updated_;

  std::mutex sa_mu_;
  std::unique_ptr<SegmentAccountant> sa_;  // guarded by sa_mu_

  // Read by every claim, written once per window: a line of its own, away from the fields
  // that other threads write.
  alignas(128) epoch::Atomic<IoBuf> iobuf_;  // the current window; holds one reference
  alignas(128) std::atomic<Lsn> stable_lsn_{-1};
  [[maybe_unused]] alignas(128) std::byte line_end_{};
  Arc<std::atomic<Lsn>> max_header_stable_lsn_;
  Arc<SegmentCleanQueue> clean_queue_;
  DeferredSegmentOps deferred_;
  std::shared_ptr<BufferPool> buffers_;
};

}  // namespace vosk
