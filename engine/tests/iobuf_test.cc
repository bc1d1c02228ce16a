#include "engine/src/pagecache/iobuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/logger.h"
#include "engine/src/pagecache/log_read.h"
#include "engine/tests/support/log_read_back.h"
#include "engine/tests/support/temp_log.h"
#include "tests/support/eventually.h"

namespace vosk {
namespace {

using testing::TempDb;

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> file_bytes(const TempDb& db) { return *db.config->file()->read_from(0); }

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t len) {
  return std::vector<std::uint8_t>(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
}

// Reserves and fills one inline message; returns the reservation.
Reservation write_message(Log& log, PageId pid, std::vector<std::uint8_t> body) {
  auto guard = epoch::pin();
  auto r = log.reserve(pid, MessageKind::InlineNode, body.size(), guard);
  if (!r) ADD_FAILURE() << r.error().display();
  std::copy(body.begin(), body.end(), r->body().begin());
  return std::move(*r);
}

TEST(Log, CompletedAndAbortedMessagesHaveTheirLayout) {
  TempDb db(4096);
  Log log = db.start_log();
  auto first = write_message(log, 5, bytes_of({0x61, 0x62, 0x63}));
  EXPECT_EQ(first.lsn(), 20);
  EXPECT_EQ(first.pointer(), DiskPointer::new_inline(20));
  ASSERT_TRUE(first.complete());
  auto second = write_message(log, 5, bytes_of({0x61, 0x62, 0x63}));
  ASSERT_TRUE(second.abort());
  auto flushed = log.flush();
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(log.iobufs->stable_lsn(), 41);
  EXPECT_EQ(*flushed, 42u);

  auto b = file_bytes(db);
  ASSERT_EQ(b.size(), 42u);
  EXPECT_EQ(slice(b, 0, 20), bytes_of({0xff, 0xba, 0xc7, 0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(slice(b, 20, 11), bytes_of({0x25, 0xa6, 0x64, 0x63, 0x08, 0x03, 0x00, 0x05, 0x61, 0x62, 0x63}));
  EXPECT_EQ(slice(b, 31, 11), bytes_of({0xaf, 0xe9, 0x6c, 0x1e, 0x01, 0x03, 0x00, 0x05, 0x61, 0x62, 0x63}));
  // Nothing new: no seal, no wait.
  EXPECT_EQ(*log.flush(), 0u);
}

TEST(Log, DroppedReservationAbortsItself) {
  TempDb db(4096);
  Log log = db.start_log();
  { auto r = write_message(log, 9, bytes_of({1, 2})); }
  ASSERT_TRUE(log.flush());
  auto m = read_message_at(*db.config->file(), SEG_HEADER_LEN, SegmentNumber{0}, *db.config);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is<MessageRead::Canceled>()) << m->debug();
  EXPECT_TRUE(testing::read_back(*db.config).messages.empty());
}

TEST(LogDeathTest, FinishingTwicePanics) {
  EXPECT_DEATH(
      {
        TempDb db(4096);
        Log log = db.start_log();
        auto r = write_message(log, 1, {});
        (void)r.complete();
        (void)r.abort();
      },
      "flushing already-flushed reservation!");
}

// The end of a segment: a message that fills it exactly, or leaves 31, 32 or 100 bytes, then
// one of 150 bytes that cannot fit and goes to the next segment.
TEST(Log, SegmentTailIsPaddedWhenTheNextMessageGoesToANewSegment) {
  constexpr std::uint64_t kSs = 256;
  for (std::size_t unused : {0u, 31u, 32u, 100u}) {
    SCOPED_TRACE(unused);
    TempDb db(kSs);
    Log log = db.start_log();
    const std::size_t len = kSs - SEG_HEADER_LEN - unused;  // header of 8 (body < 241) + body
    ASSERT_TRUE(write_message(log, 3, std::vector<std::uint8_t>(len - 8, 0x5a)).complete());
    auto next = write_message(log, 4, std::vector<std::uint8_t>(142, 0x33));
    EXPECT_EQ(next.pointer(), DiskPointer::new_inline(kSs + SEG_HEADER_LEN));
    EXPECT_EQ(next.lsn(), static_cast<Lsn>(kSs + SEG_HEADER_LEN));
    ASSERT_TRUE(next.complete());
    ASSERT_TRUE(log.flush());

    auto b = file_bytes(db);
    ASSERT_GE(b.size(), kSs + SEG_HEADER_LEN + 150);
    auto tail = slice(b, kSs - unused, unused);
    if (unused >= 32) {
      EXPECT_EQ(tail[4], message_kind_byte(MessageKind::Cap));
      std::vector<std::uint8_t> expected(unused);
      write_segment_tail(expected, SegmentNumber{0});
      EXPECT_EQ(tail, expected);
    } else {
      EXPECT_EQ(tail, std::vector<std::uint8_t>(unused, 0));
    }
    auto seg1 = SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN>(b.data() + kSs, SEG_HEADER_LEN));
    EXPECT_TRUE(seg1.ok);
    EXPECT_EQ(seg1.lsn, static_cast<Lsn>(kSs));
    std::vector<PageId> pids;
    for (auto& m : testing::read_back(*db.config).messages) pids.push_back(m.pid);
    EXPECT_EQ(pids, (std::vector<PageId>{3, 4}));
    // The maxed window counts up to the next segment's base lsn.
    EXPECT_EQ(log.iobufs->stable_lsn(), static_cast<Lsn>(kSs + SEG_HEADER_LEN + 150 - 1));
  }
}

// With 16 MiB segments the window's offset field is 24 bits wide: a claim that would end
// exactly at the end of the segment must not carry into the writers count.
TEST(Log, ClaimNeverCarriesTheOffsetIntoTheWriters) {
  constexpr std::uint64_t kSs = std::uint64_t{1} << 24;
  TempDb db(kSs, /*temporary=*/true);
  Log log = db.start_log();
  std::size_t body = kSs - SEG_HEADER_LEN - 100;
  while (MessageHeader{0, MessageKind::InlineNode, {}, 1, body}.serialized_size() + body > kSs - SEG_HEADER_LEN - 100) {
    --body;
  }
  ASSERT_TRUE(write_message(log, 1, std::vector<std::uint8_t>(body, 0x11)).complete());
  {
    auto guard = epoch::pin();
    EXPECT_EQ(header::offset(log.iobufs->current(guard)->header.load()), kSs - 100);
  }
  auto second = write_message(log, 2, std::vector<std::uint8_t>(92, 0x22));  // 100 bytes
  EXPECT_EQ(second.pointer(), DiskPointer::new_inline(kSs + SEG_HEADER_LEN));
  {
    auto guard = epoch::pin();
    std::uint64_t h = log.iobufs->current(guard)->header.load();
    EXPECT_EQ(header::n_writers(h), 1u);
    EXPECT_EQ(header::offset(h), SEG_HEADER_LEN + 100);
  }
  ASSERT_TRUE(second.complete());
  ASSERT_TRUE(log.flush());
  std::vector<std::pair<PageId, std::size_t>> seen;
  for (auto& m : testing::read_back(*db.config).messages) seen.emplace_back(m.pid, m.body.size());
  EXPECT_EQ(seen, (std::vector<std::pair<PageId, std::size_t>>{{1, body}, {2, 92}}));
  auto cap = read_message_at(*db.config->file(), kSs - 100, SegmentNumber{0}, *db.config);
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->is<MessageRead::Cap>()) << cap->debug();
}

// A window takes at most 127 writers: the next claim waits until one of them exits.
TEST(Log, ClaimWaitsForAWriterSlot) {
  TempDb db(64 * 1024);
  Log log = db.start_log();
  std::vector<Reservation> open;
  for (std::uint64_t i = 0; i < MAX_IOBUF_WRITERS; ++i) open.push_back(write_message(log, i + 2, {1}));
  std::atomic<bool> claimed{false};
  std::thread late([&] {
    auto r = write_message(log, 500, {2});
    claimed = true;
    EXPECT_TRUE(r.complete());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(claimed.load());
  ASSERT_TRUE(open.back().complete());
  late.join();
  EXPECT_TRUE(claimed.load());
  open.pop_back();
  for (auto& r : open) ASSERT_TRUE(r.complete());
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(testing::read_back(*db.config).messages.size(), MAX_IOBUF_WRITERS + 1);
}

// An IoBufs resumed at lsn 1000 inside segment 0, whose first window holds nothing: the
// interval rules can be driven by hand without any write racing them.
struct ResumedLog {
  TempDb db{4096};
  Log log = [&] {
    auto queue = Arc<SegmentCleanQueue>::make();
    auto sa = SegmentAccountant::start(*db.config, queue, RecoveredSegments{1000, 0, {}});
    EXPECT_TRUE(sa);
    auto l = Log::start(*db.config, std::move(*sa), queue, RecoveredLogPosition{1000, 0});
    EXPECT_TRUE(l);
    return std::move(*l);
  }();
  IoBufs& io() { return *log.iobufs; }
};

// A stable lsn so close to the end of the lsn range that the log could not write a segment
// from it is refused as damage, in a continued segment and in a fresh one alike.
TEST(Log, StartRefusesAStableLsnWithoutRoomToGoOn) {
  TempDb db{4096};
  const Lsn last = std::numeric_limits<Lsn>::max();
  struct Case {
    Lsn stable;
    std::optional<LogOffset> active;
  } cases[] = {{last - 256, std::nullopt}, {last - 256, 0}, {last - 2 * 4096, std::nullopt}};
  for (const Case& c : cases) {
    auto queue = Arc<SegmentCleanQueue>::make();
    auto sa = std::make_unique<SegmentAccountant>(*db.config, queue);
    auto l = Log::start(*db.config, std::move(sa), queue, RecoveredLogPosition{c.stable, c.active});
    ASSERT_FALSE(l.has_value()) << c.stable;
    EXPECT_EQ(l.error(), Error::corruption()) << c.stable;
  }
}

TEST(StableIntervals, RangesWrittenOutOfOrderJoinTheStablePoint) {
  {
    ResumedLog r;
    EXPECT_EQ(r.io().stable_lsn(), 999);
    r.io().mark_interval(1100, 100);
    EXPECT_EQ(r.io().stable_lsn(), 999);
    EXPECT_EQ(r.io().intervals_snapshot().fsynced_ranges, (std::vector<std::pair<Lsn, Lsn>>{{1100, 1199}}));
    // With partial durability an lsn inside a synced range above the gap does not wait.
    EXPECT_EQ(*r.io().make_stable(1150, true), 0u);
    r.io().mark_interval(1000, 100);
    EXPECT_EQ(r.io().stable_lsn(), 1199);
    EXPECT_TRUE(r.io().intervals_snapshot().fsynced_ranges.empty());
    EXPECT_EQ(*r.io().make_stable(1199, false), 0u);
  }
  {
    ResumedLog r;
    r.io().mark_interval(1200, 100);
    r.io().mark_interval(1000, 100);
    EXPECT_EQ(r.io().stable_lsn(), 1099);
    EXPECT_EQ(r.io().intervals_snapshot().fsynced_ranges, (std::vector<std::pair<Lsn, Lsn>>{{1200, 1299}}));
    r.io().mark_interval(1100, 100);
    EXPECT_EQ(r.io().stable_lsn(), 1299);
  }
}

// A file layer that makes the real calls, counting the syncs and failing the chosen call
// with the chosen errno once `fail_after` calls of it have succeeded.
struct FaultyIo : FileIo {
  std::atomic<int> fdatasyncs{0}, fsyncs{0}, range_syncs{0}, pwrites{0};
  std::atomic<int> fail_pwrite_errno{0}, fail_sync_errno{0}, fail_fsync_errno{0};
  std::atomic<int> fail_after{0};

  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    if (fail_pwrite_errno != 0 && pwrites.fetch_add(1) >= fail_after) {
      errno = fail_pwrite_errno;
      return -1;
    }
    return FileIo::pwrite(fd, b, n, o);
  }
  int fdatasync(int fd) override {
    if (fail_sync_errno != 0 && fdatasyncs.load() >= fail_after) {
      errno = fail_sync_errno;
      return -1;
    }
    fdatasyncs.fetch_add(1);
    return FileIo::fdatasync(fd);
  }
  int fsync(int fd) override {
    if (fail_fsync_errno != 0) {
      errno = fail_fsync_errno;
      return -1;
    }
    fsyncs.fetch_add(1);
    return FileIo::fsync(fd);
  }
  int sync_file_range(int fd, off_t o, off_t n, unsigned f) override {
    range_syncs.fetch_add(1);
    return FileIo::sync_file_range(fd, o, n, f);
  }
};

TEST(LogDurability, EveryReportedFlushFollowsAFullDataSync) {
  auto io = std::make_shared<FaultyIo>();
  {
    TempDb db(4096, false, {}, io);
    Log log = db.start_log();
    for (int i = 0; i < 5; ++i) {
      int before = io->fdatasyncs.load();
      ASSERT_TRUE(write_message(log, 1, std::vector<std::uint8_t>(50, 7)).complete());
      ASSERT_TRUE(log.flush());
      EXPECT_GT(io->fdatasyncs.load(), before) << "flush " << i << " reported durability without fdatasync";
    }
  }
  EXPECT_EQ(io->range_syncs.load(), 0);

  // A temporary database syncs nothing, and its stable lsn still advances.
  io = std::make_shared<FaultyIo>();
  TempDb db(4096, /*temporary=*/true, {}, io);
  Log log = db.start_log();
  ASSERT_TRUE(write_message(log, 1, std::vector<std::uint8_t>(50, 7)).complete());
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.iobufs->stable_lsn(), 20 + 58 - 1);
  EXPECT_EQ(io->fdatasyncs.load() + io->fsyncs.load(), 0);
}

// Interrupted writes and syncs are repeated; the log goes on.
TEST(LogDurability, InterruptedCallsAreRepeated) {
  // Every other write and sync is interrupted; a write that goes through is short.
  struct InterruptingIo : FileIo {
    std::atomic<int> interrupts{0};
    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
      if (interrupts.fetch_add(1) % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      // A short write, continued by the caller.
      return FileIo::pwrite(fd, b, n > 7 ? n / 2 : n, o);
    }
    int fdatasync(int fd) override {
      if (interrupts.fetch_add(1) % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      return FileIo::fdatasync(fd);
    }
  };
  TempDb db(4096, false, {}, std::make_shared<InterruptingIo>());
  Log log = db.start_log();
  for (PageId pid = 2; pid < 40; ++pid) {
    ASSERT_TRUE(write_message(log, pid, std::vector<std::uint8_t>(pid * 3, static_cast<std::uint8_t>(pid))).complete());
    if (pid % 5 == 0) {
      ASSERT_TRUE(log.flush());
    }
  }
  ASSERT_TRUE(log.flush());
  auto back = testing::read_back(*db.config);
  ASSERT_EQ(back.messages.size(), 38u);
  for (auto& m : back.messages) EXPECT_EQ(m.body, std::vector<std::uint8_t>(m.pid * 3, static_cast<std::uint8_t>(m.pid)));
}

// Holds the first fdatasync after it is armed until it is opened; counts writes and syncs.
struct SyncGate : FileIo {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, inside = false, open = false;  // guarded by mu
  std::atomic<int> writes{0}, syncs{0};
  // The first sync after arming waits until the gate opens.
  int fdatasync(int fd) override {
    syncs.fetch_add(1);
    std::unique_lock<std::mutex> g(mu);
    if (armed) {
      armed = false;
      inside = true;
      cv.notify_all();
      cv.wait(g, [this] { return open; });
    }
    return FileIo::fdatasync(fd);
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    writes.fetch_add(1);
    return FileIo::pwrite(fd, b, n, o);
  }
};

// Group commit: flushes that arrive while a write's sync is in flight start no write of their
// own; once that sync is done, one more write and sync makes all of their messages durable,
// however many they are.
TEST(LogDurability, FlushesArrivingDuringASyncShareTheNextOne) {
  for (int waiters : {1, 7}) {
    SCOPED_TRACE(waiters);
    auto gate = std::make_shared<SyncGate>();
    TempDb db(64 * 1024, false, {}, gate);
    Log log = db.start_log();
    {
      std::lock_guard<std::mutex> g(gate->mu);
      gate->armed = true;
    }
    gate->writes = 0;
    gate->syncs = 0;
    std::vector<std::thread> pool;
    pool.emplace_back([&] {
      ASSERT_TRUE(write_message(log, 1, std::vector<std::uint8_t>(50, 1)).complete());
      ASSERT_TRUE(log.flush());
    });
    {
      std::unique_lock<std::mutex> g(gate->mu);
      gate->cv.wait(g, [&] { return gate->inside; });
    }
    std::atomic<int> completed{0};
    for (int w = 0; w < waiters; ++w) {
      pool.emplace_back([&, w] {
        ASSERT_TRUE(write_message(log, static_cast<PageId>(w + 2), std::vector<std::uint8_t>(50, 2)).complete());
        completed.fetch_add(1);
        auto flushed = log.flush();
        ASSERT_TRUE(flushed) << flushed.error().display();
      });
    }
    while (completed.load() < waiters) std::this_thread::yield();
    // Let the flushes reach their wait; none of them may write while the sync is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gate->writes.load(), 1);
    EXPECT_EQ(gate->syncs.load(), 1);
    {
      std::lock_guard<std::mutex> g(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    for (auto& th : pool) th.join();
    EXPECT_EQ(gate->writes.load(), 2);
    EXPECT_EQ(gate->syncs.load(), 2);
    EXPECT_EQ(log.iobufs->stable_lsn(), log.iobufs->max_reserved_lsn());
  }
}

struct FaultCase {
  const char* name;
  bool in_sync;  // fail fdatasync, else pwrite
  int err;
  IoErrorKind kind;
};

// The first failed write or sync is the database's fatal error: the flush that waited on it
// and every later claim and flush return it, and the stable lsn stays below the failed range.
TEST(LogDurability, FirstFailedWriteIsFatal) {
  for (const FaultCase& c : {FaultCase{"pwrite ENOSPC", false, ENOSPC, IoErrorKind::StorageFull},
                             FaultCase{"pwrite EIO", false, EIO, IoErrorKind::Uncategorized},
                             FaultCase{"fdatasync EIO", true, EIO, IoErrorKind::Uncategorized}}) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<FaultyIo>();
    TempDb db(4096, false, {}, io);
    Log log = db.start_log();
    ASSERT_TRUE(write_message(log, 1, std::vector<std::uint8_t>(50, 7)).complete());
    ASSERT_TRUE(log.flush());
    const Lsn stable = log.iobufs->stable_lsn();
    io->fail_after = c.in_sync ? io->fdatasyncs.load() : 0;
    (c.in_sync ? io->fail_sync_errno : io->fail_pwrite_errno) = c.err;

    ASSERT_TRUE(write_message(log, 2, std::vector<std::uint8_t>(50, 8)).complete());
    auto flushed = log.flush();
    ASSERT_FALSE(flushed);
    ASSERT_TRUE(flushed.error().is_io());
    EXPECT_EQ(flushed.error().io_error().kind(), io_error_kind_from_errno(c.err));
    EXPECT_EQ(log.iobufs->stable_lsn(), stable);

    auto guard = epoch::pin();
    auto again = log.reserve(3, MessageKind::InlineNode, 4, guard);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), flushed.error().display());
    auto flush_again = log.flush();
    ASSERT_FALSE(flush_again);
    EXPECT_EQ(flush_again.error().display(), flushed.error().display());
    EXPECT_EQ(log.iobufs->stable_lsn(), stable);
  }
}

// A blob written through its reservation is synced after the writer left the window, and
// the window never counts as stable before that sync succeeded.
TEST(LogBlobs, BlobIsDurableBeforeItsMessage) {
  auto io = std::make_shared<FaultyIo>();
  TempDb db(4096, false, {}, io);
  Log log = db.start_log();
  const std::vector<std::uint8_t> data(3000, 0x77);
  auto guard = epoch::pin();
  {
    auto r = log.reserve_blob(6, MessageKind::BlobNode, std::nullopt, guard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pointer(), DiskPointer::new_blob(20, 20));
    ASSERT_TRUE(r->write_blob(MessageKind::BlobNode, data));
    int fsyncs = io->fsyncs.load();
    ASSERT_TRUE(r->complete());
    EXPECT_GE(io->fsyncs.load(), fsyncs + 2);  // the file and the blobs directory
  }
  ASSERT_TRUE(log.flush());
  auto blob = read_blob(*db.config, 20);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->second, data);
  auto back = testing::read_back(*db.config);
  ASSERT_EQ(back.messages.size(), 1u);
  EXPECT_EQ(back.messages[0].pointer, DiskPointer::new_blob(20, 20));

  // A blob whose sync fails: its message is never reported durable.
  const Lsn stable = log.iobufs->stable_lsn();
  auto r = log.reserve_blob(7, MessageKind::BlobNode, std::nullopt, guard);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->write_blob(MessageKind::BlobNode, data));
  io->fail_fsync_errno = EIO;
  auto done = r->complete();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_io());
  auto flushed = log.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(log.iobufs->stable_lsn(), stable);
  io->fail_fsync_errno = 0;
}

TEST(LogBlobs, AbortRemovesANewBlobAndKeepsARelogged) {
  TempDb db(4096);
  Log log = db.start_log();
  auto guard = epoch::pin();
  auto fresh = log.reserve_blob(6, MessageKind::BlobNode, std::nullopt, guard);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write_blob(MessageKind::BlobNode, bytes_of({1, 2, 3})));
  Lsn fresh_lsn = fresh->lsn();
  ASSERT_TRUE(fresh->abort());
  EXPECT_FALSE(std::filesystem::exists(db.config->blob_path(fresh_lsn)));

  ASSERT_TRUE(write_blob(*db.config, 5, MessageKind::BlobNode, bytes_of({4})));
  {
    auto relog = log.reserve_blob(6, MessageKind::BlobNode, Lsn{5}, guard);
    ASSERT_TRUE(relog);
    EXPECT_EQ(relog->pointer().blob_lsn(), 5);
    EXPECT_EQ(relog->body()[0], 5);
  }  // dropped unfinished: aborted, the existing blob stays
  EXPECT_TRUE(std::filesystem::exists(db.config->blob_path(5)));
  ASSERT_TRUE(log.flush());
}

// The log may finish a close on the io pool: what it leaves is waited for.
using narvo::test::eventually;

// A reservation holds no handle of the io buffers: when the last Log goes while it is still
// open, the io buffers wait for its exit, then write and free themselves; its message is in
// the log. The reservation is in the current window, or in one sealed while it was open;
// inline, or with a blob that it makes durable after leaving the window.
TEST(LogLifetime, OpenReservationsOutliveTheLastLog) {
  struct Case {
    const char* name;
    bool sealed;
    bool blob;
  };
  for (const Case& c : {Case{"current window", false, false}, Case{"current window, blob", false, true},
                        Case{"sealed window", true, false}, Case{"sealed window, blob", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDb db(4096);
    std::optional<Log> log = db.start_log();
    std::weak_ptr<IoBufs> watch = log->iobufs;
    const std::vector<std::uint8_t> body = bytes_of({7, 8, 9});
    std::optional<Reservation> r;
    {
      auto guard = epoch::pin();
      auto claimed = c.blob ? log->reserve_blob(3, MessageKind::BlobNode, std::nullopt, guard)
                            : log->reserve(3, MessageKind::InlineNode, body.size(), guard);
      ASSERT_TRUE(claimed) << claimed.error().display();
      r.emplace(std::move(*claimed));
      if (c.blob) {
        ASSERT_TRUE(r->write_blob(MessageKind::BlobNode, body));
      } else {
        std::copy(body.begin(), body.end(), r->body().begin());
      }
      if (c.sealed) {
        IoBuf* cur = log->iobufs->current(guard);
        ASSERT_TRUE(log->iobufs->maybe_seal(*cur, cur->header.load(), false));
        ASSERT_NE(log->iobufs->current(guard), cur);
      }
    }
    const Lsn lsn = r->lsn();
    log.reset();
    // A sealed window keeps a handle for its writers; the current one leaves that to close.
    EXPECT_EQ(watch.expired(), !c.sealed);
    ASSERT_TRUE(r->complete());
    r.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));  // a write job may still hold one
    EXPECT_TRUE(eventually([&] {
      auto back = testing::read_back(*db.config);
      return back.messages.size() == 1 && back.messages[0].lsn == lsn;
    }));
    if (c.blob) {
      auto blob = read_blob(*db.config, lsn);
      ASSERT_TRUE(blob);
      EXPECT_EQ(blob->second, body);
    } else {
      EXPECT_EQ(testing::read_back(*db.config).messages[0].body, body);
    }
  }
}

// Threads that each hold a Log drop theirs at random points, some with a reservation still
// open, while the others go on: the last drop closes the io buffers under writers that are
// still filling their messages. Everything completed reads back.
TEST(LogLifetime, LastLogGoesWhileOthersStillWrite) {
  constexpr unsigned kThreads = 8;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    TempDb db(1024);
    std::vector<std::optional<Log>> logs(kThreads);
    {
      Log log = db.start_log();
      for (auto& l : logs) l.emplace(log);
    }
    std::vector<std::vector<Lsn>> completed(kThreads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937_64 rng(run * 131 + t);
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
          std::vector<std::uint8_t> body(1 + rng() % 100, static_cast<std::uint8_t>(t));
          std::optional<Reservation> r;
          {
            auto guard = epoch::pin();
            auto claimed = logs[t]->reserve((PageId{t} << 32) | static_cast<PageId>(i), MessageKind::InlineNode,
                                            body.size(), guard);
            ASSERT_TRUE(claimed) << claimed.error().display();
            r.emplace(std::move(*claimed));
          }
          if (i == n - 1) logs[t].reset();  // the last message is completed after the drop
          std::copy(body.begin(), body.end(), r->body().begin());
          completed[t].push_back(r->lsn());
          ASSERT_TRUE(r->complete());
        }
      });
    }
    for (auto& th : pool) th.join();
    std::set<Lsn> expect;
    for (auto& v : completed) expect.insert(v.begin(), v.end());
    EXPECT_TRUE(eventually([&] {
      std::set<Lsn> got;
      for (auto& m : testing::read_back(*db.config).messages) got.insert(m.lsn);
      return got == expect;
    }));
  }
}

// Writers on 1 to 8 threads reserve messages of mixed sizes over many segments, complete most
// and abort some; what was completed and flushed reads back byte for byte in lsn order, and
// the aborted ones only as cancelled messages.
TEST(Log, ConcurrentWritersReadBackInLsnOrder) {
  constexpr std::uint64_t kSs = 16 * 1024;
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    TempDb db(kSs);
    Log log = db.start_log();
    struct Written {
      Lsn lsn;
      PageId pid;
      std::vector<std::uint8_t> body;
    };
    std::vector<std::vector<Written>> completed(threads);
    std::vector<std::vector<Lsn>> aborted(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937_64 rng(t * 7919 + threads);
        for (int i = 0; i < 300; ++i) {
          const PageId pid = (PageId{t} << 32) | static_cast<PageId>(i + 2);
          std::size_t len = std::size_t{1} << (rng() % 12);
          len += rng() % len;
          std::vector<std::uint8_t> body(len);
          for (auto& b : body) b = static_cast<std::uint8_t>(rng());
          auto guard = epoch::pin();
          auto r = log.reserve(pid, MessageKind::InlineNode, len, guard);
          ASSERT_TRUE(r) << r.error().display();
          std::copy(body.begin(), body.end(), r->body().begin());
          if (i % 5 == 4) {
            aborted[t].push_back(r->lsn());
            ASSERT_TRUE(r->abort());
            continue;
          }
          // Keep the page live in the accountant, as the page cache does, so that no
          // segment is freed and reused under the test.
          log.iobufs->defer_mark_link(pid, CacheInfo{1, r->lsn(), r->pointer(), r->buf().size()}, guard);
          completed[t].push_back({r->lsn(), pid, std::move(body)});
          ASSERT_TRUE(r->complete());
          if (i % 17 == 0) {
            ASSERT_TRUE(log.flush());
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    ASSERT_TRUE(log.flush());
    EXPECT_EQ(log.iobufs->stable_lsn(), log.iobufs->max_reserved_lsn());

    std::vector<Written> expect;
    std::set<Lsn> expect_aborted;
    for (unsigned t = 0; t < threads; ++t) {
      for (auto& w : completed[t]) expect.push_back(w);
      expect_aborted.insert(aborted[t].begin(), aborted[t].end());
    }
    std::sort(expect.begin(), expect.end(), [](auto& a, auto& b) { return a.lsn < b.lsn; });

    auto back = testing::read_back(*db.config);
    EXPECT_EQ(back.end, log.iobufs->stable_lsn());
    std::vector<Written> got;
    for (auto& m : back.messages) got.push_back({m.lsn, m.pid, m.body});
    std::set<Lsn> got_aborted;
    for (Lsn l : expect_aborted) {
      auto lid = std::find_if(back.ordering.begin(), back.ordering.end(), [&](auto& e) {
        return e.first == l - l % static_cast<Lsn>(kSs);
      });
      ASSERT_NE(lid, back.ordering.end());
      auto m = read_message_at(*db.config->file(), lid->second + static_cast<LogOffset>(l % static_cast<Lsn>(kSs)),
                               SegmentNumber::of(l, kSs), *db.config);
      if (m && m->is<MessageRead::Canceled>()) got_aborted.insert(l);
    }
    ASSERT_EQ(got.size(), expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].lsn, expect[i].lsn) << i;
      ASSERT_EQ(got[i].pid, expect[i].pid) << i;
      ASSERT_EQ(got[i].body, expect[i].body) << i;
    }
    EXPECT_EQ(got_aborted, expect_aborted);
    EXPECT_GT(back.ordering.size(), 4u);
    // Every completed message was accounted to its segment (the deferred links applied):
    // live in an Active or Inactive one, or queued for cleaning out of a Draining one.
    auto guard = epoch::pin();
    std::size_t accounted = log.iobufs->with_accountant(
        [](SegmentAccountant& sa) {
          std::size_t n = 0;
          for (const Segment& seg : sa.segments()) {
            if (auto* a = std::get_if<Segment::Active>(&seg.state())) n += a->pids.size();
            if (auto* i = std::get_if<Segment::Inactive>(&seg.state())) n += i->pids.size();
          }
          for (const auto& [start, pids] : sa.clean_queue()->snapshot()) n += pids.size();
          return n;
        },
        guard);
    EXPECT_EQ(accounted, expect.size());
  }
}

}  // namespace
}  // namespace vosk
