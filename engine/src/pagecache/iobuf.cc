/*
 * Runs the in-memory write windows of the log and tracks which lsns are durable. The current IoBuf
 * is a slice of a pooled segment buffer whose atomic header word counts claimed bytes and active
 * writers. maybe_seal closes it, installs the next window (the rest of the segment or a new one
 * from the accountant), and starts write_to_log inline or on the thread pool; while writers
 * remain, the last writer to exit starts it instead. write_to_log writes and syncs the bytes,
 * waits for blob syncs, and reports the range to mark_interval, which advances stable_lsn_ and
 * wakes make_stable waiters. Segment accounting goes through sa_mu_, with ops queued when that
 * lock is busy.
 */
#include "engine/src/pagecache/iobuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/threadpool.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache::iobuf";
constexpr std::string_view kLoggerTarget = "vosk::pagecache::logger";

// Formats ranges for a trace log as [(low, high), ...].
std::string ranges_form(const std::vector<std::pair<Lsn, Lsn>>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}({}, {})", i ? ", " : "", v[i].first, v[i].second);
  return out + "]";
}

}  // namespace

BufferPool::~BufferPool() {
  for (std::uint8_t* p : spare_) std::free(p);
}

// Reuses a kept spare buffer when there is one. Otherwise it allocates, outside the lock, at least
// IOBUF_ALIGNMENT bytes aligned to IOBUF_ALIGNMENT.
std::uint8_t* BufferPool::take() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!spare_.empty()) {
      std::uint8_t* p = spare_.back();
      spare_.pop_back();
      return p;
    }
  }
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(IOBUF_ALIGNMENT, std::max(len_, IOBUF_ALIGNMENT)));
  if (p == nullptr) panic("failed to allocate critical IO buffer");
  return p;
}

// Keeps at most keep_ buffers; any beyond that are freed outside the lock.
void BufferPool::give_back(std::uint8_t* data) noexcept {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (spare_.size() < keep_) {
      spare_.push_back(data);
      return;
    }
  }
  std::free(data);
}

// The outcome is stored under the lock before notifying, so a waiter that checks outcome_ cannot
// miss it. wait returns it by value, so several waiters may call wait.
void BlobSync::done(Result<void> outcome) {
  {
    std::lock_guard<std::mutex> g(mu_);
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

Result<void> BlobSync::wait() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return outcome_.has_value(); });
  return *outcome_;
}

void IoBuf::add_blob_sync(std::shared_ptr<BlobSync> sync) {
  std::lock_guard<std::mutex> g(blobs_mu_);
  blobs_.push_back(std::move(sync));
}

// Empties the list, so each sync is waited on by only one write_to_log.
std::vector<std::shared_ptr<BlobSync>> IoBuf::take_blob_syncs() {
  std::lock_guard<std::mutex> g(blobs_mu_);
  return std::exchange(blobs_, {});
}

// Writes the segment header at the window's base and sets both claims_from and the header word's
// offset to 20, so claims begin right after the header.
void IoBuf::store_segment_header(Lsn segment_lsn, Lsn max_stable_lsn) {
  VOSK_LOG(Debug, kTarget, "storing lsn {} in beginning of buffer", segment_lsn);
  if (!(capacity >= SEG_HEADER_LEN)) panic("assertion failed: self.capacity >= SEG_HEADER_LEN");
  lsn = segment_lsn;
  stored_max_stable_lsn = max_stable_lsn;
  claims_from = SEG_HEADER_LEN;
  auto bytes = SegmentHeader::encode(segment_lsn, max_stable_lsn);
  std::memcpy(buf->data() + base, bytes.data(), bytes.size());
  header.store(SEG_HEADER_LEN);
}

IoBufs::IoBufs(RunningConfig config, std::unique_ptr<SegmentAccountant> sa, Arc<SegmentCleanQueue> clean_queue)
    : config_(std::move(config)),
      file_(config_.file()),
      segment_size_(config_->segment_size),
      sa_(std::move(sa)),
      max_header_stable_lsn_(Arc<std::atomic<Lsn>>::make(0)),
      clean_queue_(std::move(clean_queue)),
      buffers_(std::make_shared<BufferPool>(static_cast<std::size_t>(segment_size_))) {}

Result<std::shared_ptr<IoBufs>> IoBufs::start(RunningConfig config, std::unique_ptr<SegmentAccountant> sa,
                                              Arc<SegmentCleanQueue> clean_queue, RecoveredLogPosition position) {
  // There are three starting cases. A stable lsn with an active segment resumes in that segment
  // without writing a new header. A stable lsn alone rounds up to a segment boundary and asks the
  // accountant for a segment. No stable lsn starts at lsn 0.
  const std::uint64_t ss = config->segment_size;
  const Lsn ssl = static_cast<Lsn>(ss);
  Lsn next_lsn;
  LogOffset next_lid;
  bool fresh_segment = true;
  if (position.stable_lsn && !log_can_continue_from(*position.stable_lsn, ss)) {
    VOSK_LOG(Error, kTarget, "recovered stable lsn {} leaves the log no room to go on", *position.stable_lsn);
    return unexpected(Error::corruption());
  }
  if (position.stable_lsn && position.active_segment) {
    next_lsn = *position.stable_lsn;
    // Example: stable lsn 2500, segment size 1024 and an active segment at offset 8192 give
    // next_lid 8192 + 452 = 8644.
    next_lid = *position.active_segment + static_cast<LogOffset>(next_lsn % ssl);
    fresh_segment = false;
    VOSK_LOG(Debug, kTarget, "starting log at recovered active offset {}, recovered lsn {}", next_lid, next_lsn);
  } else if (position.stable_lsn) {
    Lsn s = *position.stable_lsn;
    // Rounds up to a multiple of the segment size: stable lsn 2500 with size 1024 gives 3072,
    // while 2048 stays 2048.
    next_lsn = (s + ssl - 1) / ssl * ssl;
    auto lid = sa->next(next_lsn);
    if (!lid) return unexpected(std::move(lid).error());
    next_lid = *lid;
    VOSK_LOG(Debug, kTarget, "starting log at clean offset {}, recovered lsn {}", next_lid, next_lsn);
  } else {
    VOSK_LOG(Debug, kTarget, "starting log for a totally fresh system");
    next_lsn = 0;
    auto lid = sa->next(0);
    if (!lid) return unexpected(std::move(lid).error());
    next_lid = *lid;
  }
  if (next_lsn < 0 || static_cast<LogOffset>(next_lsn) < next_lid) {
    panic("assertion failed: next_lsn >= Lsn::try_from(next_lid).unwrap()");
  }
  VOSK_LOG(Debug, kTarget, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);

  // The last handle closes the io buffers instead of destroying them (see close).
  std::shared_ptr<IoBufs> iobufs(new IoBufs(config, std::move(sa), std::move(clean_queue)),
                                 [](IoBufs* p) { p->close(); });
  // The first window starts where next_lid lies in its segment and runs to the segment's end, so a
  // resumed segment keeps its earlier bytes untouched.
  std::size_t within = static_cast<std::size_t>(next_lid % ss);
  auto* first = new IoBuf();
  first->buf = Arc<AlignedBuffer>::make(iobufs->buffers_);
  first->base = within;
  first->offset = next_lid;
  first->lsn = next_lsn;
  first->capacity = static_cast<std::size_t>(ss) - within;
  // Only a new segment gets a header. Its max_stable_lsn is next_lsn - 1, which is -1 for a fresh
  // system.
  if (fresh_segment) first->store_segment_header(next_lsn, next_lsn - 1);
  iobufs->iobuf_.store(epoch::Shared<IoBuf>::from_raw(first));
  // Everything before next_lsn counts as stable, so make_stable of an earlier lsn returns at once.
  iobufs->intervals_.stable_lsn = next_lsn - 1;
  iobufs->stable_lsn_.store(next_lsn - 1);
  iobufs->max_header_stable_lsn_->store(next_lsn);
  return iobufs;
}

void IoBufs::close() noexcept {
  // No handle is left, so no claim, seal or flush can start: only the writers of the
  // current window may still be at work. A current window that is already sealed is one
  // whose successor could not be placed; its writers hold a handle, so none is left.
  IoBuf* cur = iobuf_.load_unprotected().as_raw();
  if (cur == nullptr) panic("assertion failed: !ptr.is_null()");
  std::uint64_t h = cur->header.load();
  if (header::is_sealed(h)) {
    finish_close(*cur);
    return;
  }
  cur->final_.store(true, std::memory_order_relaxed);  // published by the seal below
  // A CAS loop rather than fetch_or: on success h holds the word it replaced, so the writer count
  // read next is the one that was sealed.
  while (!cur->header.compare_exchange_weak(h, h | header::kSealedBit)) {
  }
  // handover_ is a two-party rendezvous: of close and the last exiting writer, whichever adds to
  // it second runs finish_close, so it runs once.
  if (header::n_writers(h) != 0 && cur->handover_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    return;  // the last writer finishes the close
  }
  finish_close(*cur);
}

// Flushes only a window that close sealed and that holds claims; a recorded global error skips
// both the flush and the sync. It ends by deleting this, so nothing may touch the IoBufs
// afterwards.
void IoBufs::finish_close(IoBuf& cur) noexcept {
  if (!config_.global_error()) {
    Result<void> r;
    if (cur.final_.load(std::memory_order_relaxed) && header::offset(cur.header.load()) != 0) r = write_to_log(cur);
    if (!r) VOSK_LOG(Error, kLoggerTarget, "failed to flush from IoBufs::drop: {}", r.error());
    if (!config_->temporary) (void)file_->sync_all();
  }
  delete this;
}

IoBufs::~IoBufs() {
  VOSK_LOG(Debug, kLoggerTarget, "IoBufs dropped");
  // Drops the reference held on the current window; earlier windows were released through the
  // epoch in maybe_seal.
  iobuf_.load_unprotected().as_raw()->release();
}

std::string IoBufs::debug() const {
  return fmt::format("IoBufs {{ buf: {} }}", fmt::ptr(static_cast<const void*>(iobuf_.load_unprotected().as_raw())));
}

void IoBufs::notify_waiters() {
  { std::lock_guard<std::mutex> g(intervals_mu_); }
  interval_updated_.notify_all();
}

void IoBufs::fail(Error error) {
  config_.set_global_error(std::move(error));
  notify_waiters();
}

Lsn IoBufs::max_reserved_lsn() const {
  auto guard = epoch::pin();
  const IoBuf* cur = iobuf_.load(guard).as_raw();
  const std::uint64_t claimed = header::offset(cur->header.load());
  // Returns the last lsn handed out, lsn + claimed - 1, where claims not above claims_from (only
  // the segment header) count as 0. Example: lsn 3072 with 20 claimed after a new header gives
  // 3071.
  return cur->lsn + static_cast<Lsn>(claimed > cur->claims_from ? claimed : 0) - 1;
}

StableIntervals IoBufs::intervals_snapshot() {
  std::lock_guard<std::mutex> g(intervals_mu_);
  return intervals_;
}

// The job owns a handle to the IoBufs and a reference to the window, so both outlive the write. An
// error becomes the global error and wakes waiters.
void IoBufs::spawn_write(std::shared_ptr<IoBufs> self, IoBufRef iobuf, std::string_view target) {
  (void)ThreadPool::pool().enqueue(make_pool_job([self = std::move(self), buf = std::move(iobuf), target]() mutable {
    auto r = self->write_to_log(*buf);
    if (!r) {
      VOSK_LOG(Error, target, "hit error while writing iobuf with lsn {}: {:?}", buf->lsn, r.error());
      self->fail(std::move(r).error());
    }
  }));
}

Result<void> IoBufs::hand_over(IoBuf& iobuf, std::string_view target, bool syncs_after) {
  // The sealer and the last writer each call this once after a seal that left writers: the first
  // to arrive returns, and the second acts.
  if (iobuf.handover_.fetch_add(1, std::memory_order_acq_rel) == 0) return {};  // the other one starts it
  if (iobuf.final_.load(std::memory_order_relaxed)) {
    // Only the last writer of a window sealed by close gets here.
    if (!syncs_after) {
      finish_close(iobuf);
    } else {
      (void)ThreadPool::pool().enqueue(make_pool_job([this, &iobuf] { finish_close(iobuf); }));
    }
    return {};
  }
  // The sealer's reference and handle, now this call's.
  std::shared_ptr<IoBufs> self = std::move(iobuf.writers_hold_);
  // Adopts the window reference that maybe_seal acquired for the writers.
  IoBufRef buf = IoBufRef::adopt(&iobuf);
  if (auto e = config_.global_error()) {
    notify_waiters();
    return unexpected(std::move(*e));
  }
  VOSK_LOG(Trace, target, "asynchronously writing iobuf with lsn {} to log from {}", iobuf.lsn,
           target == kTarget ? "maybe_seal" : "exit_reservation");
  spawn_write(std::move(self), std::move(buf), target);
  return {};
}

Result<void> IoBufs::maybe_seal(IoBuf& iobuf, std::uint64_t h, bool from_reserve, bool write_here) {
  // Returns without sealing when the window is already sealed or its claims overran the capacity.
  // A lost CAS below returns the same way, leaving the seal to the winner.
  if (header::is_sealed(h) || header::offset(h) > iobuf.capacity) return {};
  const std::uint64_t claimed = header::offset(h);
  // A seal from a reservation, or one leaving under 32 bytes, closes the segment. Example:
  // capacity 1004 with 980 claimed leaves 24, so the rest becomes tail padding and the next window
  // starts a new segment.
  const bool maxed = from_reserve || iobuf.capacity - claimed < MINIMUM_SEGMENT_TAIL;
  if (maxed) VOSK_LOG(Trace, kTarget, "setting maxed to true for iobuf with lsn {}", iobuf.lsn);
  std::uint64_t sealed = h | header::kSealedBit | (maxed ? header::kMaxedBit : 0);
  std::uint64_t expected = h;
  if (!iobuf.header.compare_exchange_strong(expected, sealed)) return {};
  const bool writers_left = header::n_writers(sealed) != 0;
  if (writers_left) {
    // For the writers (see IoBuf): the window is still current, so it is alive here.
    iobuf.acquire();
    iobuf.writers_hold_ = shared_from_this();
  }
  VOSK_LOG(Trace, kTarget, "sealed iobuf with lsn {}", iobuf.lsn);
  if (!(iobuf.capacity + SEG_HEADER_LEN >= claimed)) {
    panic("res_len of {} higher than buffer capacity {}", claimed, iobuf.capacity);
  }
  if (iobuf.offset == UNSET_LOG_OFFSET) {
    panic("sealing something that should never have been claimed (iobuf lsn {})\n{:?}", iobuf.lsn, debug());
  }

  auto* next = new IoBuf();
  // The next window shares the buffer and starts right after the claimed bytes. Example: base 0,
  // offset 8192, lsn 3072, capacity 1024 with 120 claimed gives base 120, offset 8312, lsn 3192,
  // capacity 904.
  if (!maxed) {
    VOSK_LOG(Debug, kTarget, "advancing offset within the current segment from {} to {}", iobuf.offset,
             iobuf.offset + claimed);
    if (iobuf.capacity - claimed == 0) panic("a window that continues its segment has no room left");
    next->buf = iobuf.buf;
    next->base = iobuf.base + claimed;
    next->offset = iobuf.offset + claimed;
    next->lsn = iobuf.lsn + static_cast<Lsn>(claimed);
    next->capacity = iobuf.capacity - claimed;
    next->header.store(0);
  } else {
    const Lsn ssl = static_cast<Lsn>(segment_size_);
    // The next multiple of the segment size: lsn 3192 with size 1024 gives 4096.
    Lsn next_lsn = (iobuf.lsn / ssl + 1) * ssl;
    VOSK_LOG(Debug, kTarget, "rolling to new segment after clearing {}-{}", iobuf.offset, iobuf.offset + claimed);
    Result<LogOffset> lid = [&] {
      std::lock_guard<std::mutex> g(sa_mu_);
      return sa_->next(next_lsn);
    }();
    // On failure the error becomes global, and if writers remain, hand_over releases their hold.
    // The current window stays installed and sealed.
    if (!lid) {
      delete next;
      fail(lid.error().clone());
      if (writers_left) (void)hand_over(iobuf, kTarget, false);  // lets the writers' hold go
      return unexpected(std::move(lid).error());
    }
    next->buf = Arc<AlignedBuffer>::make(buffers_);
    next->base = 0;
    next->offset = *lid;
    next->capacity = static_cast<std::size_t>(segment_size_);
    // The new segment's header records stable_lsn_ as it is at the time of the seal.
    next->store_segment_header(next_lsn, stable_lsn_.load());
  }

  {
    auto guard = epoch::pin();
    epoch::Shared<IoBuf> old;
    {
      std::lock_guard<std::mutex> g(intervals_mu_);
      // The swap is made under intervals_mu_, so make_stable, which rechecks the window under that
      // mutex before waiting, cannot miss it.
      old = iobuf_.swap(epoch::Shared<IoBuf>::from_raw(next), guard);
    }
    interval_updated_.notify_all();
    IoBuf* raw = old.as_raw();
    // The old window is released only after every thread pinned now has unpinned.
    guard.defer([raw] { raw->release(); });
    // Hand the release on at once: a window that waits in this thread's bag keeps its
    // segment's buffer from going back to the pool, and the next segments would allocate
    // (and fault in) fresh memory instead.
    guard.flush();
  }

  // With writers left, whichever of this call and the last exiting writer comes second starts the
  // write.
  if (writers_left) return hand_over(iobuf, kTarget, false);
  if (auto e = config_.global_error()) return unexpected(std::move(*e));
  // write_here, set by make_stable, writes synchronously under a fresh reference; otherwise a pool
  // job writes.
  if (write_here) {
    IoBufRef hold = IoBufRef::share(&iobuf);
    if (auto r = write_to_log(*hold); !r) {
      VOSK_LOG(Error, kTarget, "hit error while writing iobuf with lsn {}: {:?}", hold->lsn, r.error());
      fail(r.error());
      return r;
    }
    return {};
  }
  VOSK_LOG(Trace, kTarget, "asynchronously writing iobuf with lsn {} to log from maybe_seal", iobuf.lsn);
  spawn_write(shared_from_this(), IoBufRef::share(&iobuf), kTarget);
  return {};
}

Result<void> IoBufs::exit_reservation(IoBuf& iobuf, bool syncs_after) {
  // One atomic subtraction: the writers field of the word is never 0 while this writer
  // counts in it, so nothing borrows from the bits above it.
  const std::uint64_t h = iobuf.header.fetch_sub(header::kWriterOne);
  if (header::n_writers(h) == 0) panic("assertion failed: header::n_writers(header) > 0");
  const std::uint64_t next = h - header::kWriterOne;
  // Only the last writer of a sealed window goes on to hand_over. Earlier exits, and exits from an
  // open window, return here.
  if (header::n_writers(next) != 0 || !header::is_sealed(next)) return {};
  return hand_over(iobuf, kLoggerTarget, syncs_after);
}

bool IoBufs::sealable(const IoBuf& cur, std::uint64_t h, Lsn lsn) const {
  // Open, holding claims, at or below lsn, and every earlier window durable.
  return header::offset(h) != 0 && !header::is_sealed(h) && cur.lsn <= lsn && stable_lsn_.load() >= cur.lsn - 1;
}

// Returns how many lsns became stable beyond the value seen on entry, or 0 when lsn is already
// stable. With partial it returns once lsn lies in an fsynced range, even if stable_lsn_ is still
// below it.
Result<std::uint64_t> IoBufs::make_stable(Lsn lsn, bool partial) {
  const Lsn first = stable_lsn_.load();
  if (first >= lsn) return 0;
  auto count = [&](Lsn stable) -> std::uint64_t {
    if (stable < first) panic("lost data cast while converting to usize");
    return static_cast<std::uint64_t>(stable - first);
  };
  for (;;) {
    if (auto e = config_.global_error()) {
      notify_waiters();
      return unexpected(std::move(*e));
    }
    Lsn stable;
    // One guard for the round, pinned before any lock is taken: when it is this thread's
    // outermost, the pin may run deferred functions, which must never run under the
    // intervals mutex (every write job's mark_interval would wait for them). It is released
    // before the wait, so that a waiting flush holds back no thread's reclamation.
    std::optional<epoch::Guard> guard(std::in_place);
    IoBuf* cur = iobuf_.load(*guard).as_raw();
    const std::uint64_t h = cur->header.load();
    // When the current window can be sealed, this thread seals it, writes it inline, and then
    // reloads stable_lsn_.
    if (sealable(*cur, h, lsn)) {
      // This thread waits for the write anyway: it writes the window itself.
      if (auto r = maybe_seal(*cur, h, false, true); !r) return unexpected(std::move(r).error());
      guard.reset();
      stable = stable_lsn_.load();
    } else {
      std::unique_lock<std::mutex> g(intervals_mu_);
      if (auto e = config_.global_error()) {
        g.unlock();
        interval_updated_.notify_all();
        return unexpected(std::move(*e));
      }
      stable = stable_lsn_.load();
      if (partial) {
        // Example: with intervals stable_lsn 99 and fsynced range (200, 300), a partial
        // make_stable(250) returns, while a full one keeps waiting.
        bool inside = lsn < intervals_.stable_lsn;
        for (const auto& [low, high] : intervals_.fsynced_ranges) inside = inside || (low <= lsn && lsn < high);
        if (inside) return count(stable);
      }
      if (stable >= lsn) {
        VOSK_LOG(Debug, kTarget, "make_stable({}) returning", lsn);
        return count(stable);
      }
      // The window may have become sealable since it was looked at: every stable-lsn change
      // and window swap happens under this mutex, so this look cannot miss one.
      IoBuf* now = iobuf_.load(*guard).as_raw();
      if (sealable(*now, now->header.load(), lsn)) continue;
      guard.reset();  // an unpin runs nothing
      VOSK_LOG(Trace, kTarget, "waiting on cond var for make_stable({})", lsn);
      interval_updated_.wait(g);
    }
    // A window written inline may already have made lsn stable; otherwise the loop rechecks the
    // error and the window.
    if (stable >= lsn) return count(stable);
  }
}

Result<void> IoBufs::write_to_log(IoBuf& iobuf) {
  const std::uint64_t ss = segment_size_;
  const std::uint64_t h = iobuf.header.load();
  const LogOffset lid = iobuf.offset;
  const Lsn lsn = iobuf.lsn;
  if (lid == UNSET_LOG_OFFSET) panic("created reservation for uninitialized slot");
  // The offset and the lsn must sit at the same place in their segment, so the window's bytes land
  // where their lsns say.
  if (lid % ss != static_cast<std::uint64_t>(lsn) % ss) panic("a window's file offset {} and lsn {} lie at different places of their segment", lid, lsn);
  if (!header::is_sealed(h)) panic("assertion failed: header::is_sealed(header)");
  const std::size_t claimed = static_cast<std::size_t>(header::offset(h));
  VOSK_LOG(Trace, kTarget, "write_to_log log_offset {} lsn {} len {}", lid, lsn, claimed);
  const bool maxed = header::is_maxed(h);
  std::uint8_t* window = iobuf.buf->data() + iobuf.base;
  // A maxed window pads everything after its claims to the segment's end, so the write covers its
  // whole capacity.
  if (maxed) {
    write_segment_tail(std::span<std::uint8_t>(window + claimed, iobuf.capacity - claimed),
                       SegmentNumber::of(lsn, ss));
  }
  const std::size_t total = maxed ? iobuf.capacity : claimed;
  if (total != 0) {
    if (auto r = file_->pwrite_all(std::span<const std::uint8_t>(window, total), lid); !r) return r;
  }
  // fdatasync, not a range sync: a range sync neither flushes the drive's cache nor makes
  // the file's new length durable, so it cannot back a report that the log is durable.
  // The sync also makes durable every header wipe of a freed segment made before it.
  const std::uint64_t wipes = sa_->wipes_made();
  if (!config_->temporary) {
    if (auto r = file_->sync_data(); !r) return r;
  }
  // The blobs of this window's messages are synced by their writers meanwhile; the range
  // counts as durable only with them.
  for (auto& blob : iobuf.take_blob_syncs()) {
    if (auto r = blob->wait(); !r) return r;
  }
  if (total != 0) {
    const Lsn ssl = static_cast<Lsn>(ss);
    // A maxed window completes its segment. Example: lsn 3192 with size 1024 marks 904 lsns, up to
    // 4095.
    std::uint64_t complete = maxed ? static_cast<std::uint64_t>((lsn / ssl + 1) * ssl - lsn) : total;
    VOSK_LOG(Debug, kTarget, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", lsn,
             lsn + static_cast<Lsn>(total) - 1, lid, lid + total - 1, maxed, complete);
    mark_interval(lsn, complete);
  }

  auto guard = epoch::pin();
  {
    Arc<std::atomic<Lsn>> target = max_header_stable_lsn_;
    Lsn value = iobuf.stored_max_stable_lsn;
    // The window's recorded max_stable_lsn is raised into max_header_stable_lsn_ by a function
    // deferred through the epoch; the flush hands it on at once.
    guard.defer([target, value] {
      VOSK_LOG(Trace, kTarget, "bumping atomic header lsn to {}", value);
      Lsn cur = target->load();
      // Only raises; each failed exchange reloads a value another write raised.
      while (cur < value && !target->compare_exchange_weak(cur, value)) {
      }
    });
    guard.flush();
  }
  const Lsn header_stable = max_header_stable_lsn_->load();
  std::lock_guard<std::mutex> g(sa_mu_);
  if (!config_->temporary) sa_->wipes_durable(wipes);
  // Ops queued while sa_mu_ was busy are applied under the same lock before stabilize.
  if (auto r = sa_->apply_deferred(deferred_.take_all(guard), guard); !r) return r;
  return sa_->stabilize(header_stable);
}

// Keeps fsynced_ranges in descending order, so the lowest range is at the back. Ranges starting
// right after intervals_.stable_lsn are popped and extend it. Batches still partly unstable then
// cap the published stable_lsn_ below their low mark.
void IoBufs::mark_interval(Lsn whence, std::uint64_t len) {
  VOSK_LOG(Debug, kTarget, "mark_interval({}, {})", whence, len);
  if (len == 0) panic("mark_interval called with an empty length at {}", whence);
  std::unique_lock<std::mutex> g(intervals_mu_);
  std::pair<Lsn, Lsn> interval{whence, whence + static_cast<Lsn>(len) - 1};
  auto& ranges = intervals_.fsynced_ranges;
  VOSK_LOG(Trace, kTarget, "pushing interval ({}, {}) into fsynced_ranges {:?}", interval.first, interval.second,
           ranges_form(ranges));
  if (ranges.empty()) {
    ranges.push_back(interval);
  } else {
    auto& last = ranges.back();
    // Merges with the range pushed last when they touch. Example: last (100, 199) with new (200,
    // 299) becomes (100, 299), and with new (0, 99) becomes (0, 199).
    if (last.first == interval.second + 1) {
      last.first = interval.first;
    } else if (last.second + 1 == interval.first) {
      last.second = interval.second;
    } else {
      ranges.push_back(interval);
    }
  }
  if (ranges.size() > 1) {
    auto desc = [](const std::pair<Lsn, Lsn>& a, const std::pair<Lsn, Lsn>& b) { return a > b; };
    // Insertion sort for short lists, which are nearly sorted after a single push.
    if (ranges.size() <= 20) {
      for (std::size_t i = 1; i < ranges.size(); ++i) {
        for (std::size_t j = i; j > 0 && desc(ranges[j], ranges[j - 1]); --j) std::swap(ranges[j], ranges[j - 1]);
      }
    } else {
      std::sort(ranges.begin(), ranges.end(), desc);
    }
  }
  while (!ranges.empty()) {
    auto [low, high] = ranges.back();
    if (!(low <= high)) panic("assertion failed: low <= high");
    Lsn cur = intervals_.stable_lsn;
    if (!(low > cur)) {
      panic("somehow, we marked offset {} stable while interval {}-{} had not yet been applied!", cur, low, high);
    }
    // A gap before the lowest range stops the advance: stable 99 with lowest range (200, 299)
    // waits for 100 to 199.
    if (low != cur + 1) break;
    VOSK_LOG(Debug, kTarget, "new highest interval: {} - {}", low, high);
    ranges.pop_back();
    intervals_.stable_lsn = high;
  }
  std::optional<Lsn> bound;
  // Example: with stable 500 and batches (100, 200) and (450, 600), the first is dropped with
  // bound 200, and the second has begun, so bound becomes 449 and 450 to 500 stay unpublished.
  while (!intervals_.batches.empty()) {
    auto [low, high] = *intervals_.batches.begin();
    if (!(low < high)) panic("expected batch low mark {} to be below high mark {}", low, high);
    if (high <= intervals_.stable_lsn) {
      if (bound && !(*bound < high)) panic("assertion failed: bsl < high");
      bound = high;
      intervals_.batches.erase(intervals_.batches.begin());
      continue;
    }
    if (low <= intervals_.stable_lsn) bound = low - 1;
    break;
  }
  // With no batches left, the whole stable lsn is visible. With batches but no bound, stable_lsn_
  // stays unchanged, but waiters are still woken.
  std::optional<Lsn> visible = intervals_.batches.empty() ? std::optional<Lsn>(intervals_.stable_lsn) : bound;
  if (visible) {
    VOSK_LOG(Trace, kTarget, "mark_interval new highest lsn {}", *visible);
    stable_lsn_.store(*visible);
    g.unlock();
    interval_updated_.notify_all();
  } else {
    interval_updated_.notify_all();
  }
}

Result<void> IoBufs::sa_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old,
                                     const CacheInfo& new_cache_info, const epoch::Guard& guard) {
  // If sa_mu_ is busy, the replace is queued instead of waited on. The next write_to_log, or an
  // sa_mark_replace that gets the lock, applies the queue.
  std::unique_lock<std::mutex> g(sa_mu_, std::try_to_lock);
  if (!g.owns_lock()) {
    auto op = std::make_unique<DeferredSegmentOp>();
    op->kind = DeferredSegmentOp::Kind::Replace;
    op->pid = pid;
    op->lsn = lsn;
    op->cache_info = new_cache_info;
    op->old.assign(old.begin(), old.end());
    deferred_.push(std::move(op), guard);
    return {};
  }
  if (auto r = sa_->mark_replace(pid, lsn, old, new_cache_info); !r) return r;
  // Ops queued by other threads are applied after this one, under the same lock.
  return sa_->apply_deferred(deferred_.take_all(guard), guard);
}

// Link marks always go through the deferred queue and are applied wherever the queue is next
// drained under sa_mu_.
void IoBufs::defer_mark_link(PageId pid, const CacheInfo& cache_info, const epoch::Guard& guard) {
  auto op = std::make_unique<DeferredSegmentOp>();
  op->kind = DeferredSegmentOp::Kind::Link;
  op->pid = pid;
  op->cache_info = cache_info;
  deferred_.push(std::move(op), guard);
}

}  // namespace vosk
