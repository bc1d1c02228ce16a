#include "engine/src/pagecache/segment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "engine/src/pagecache/blob_io.h"
#include "engine/src/threadpool.h"
#include "engine/tests/support/temp_log.h"

namespace vosk {
namespace {

using testing::TempDb;
constexpr std::uint64_t kSs = 1024;

CacheInfo inline_ci(Lsn lsn, std::uint64_t size) {
  return CacheInfo{1, lsn, DiskPointer::new_inline(static_cast<LogOffset>(lsn)), size};
}

struct Accountant {
  TempDb db{kSs};
  Arc<SegmentCleanQueue> queue = Arc<SegmentCleanQueue>::make();
  SegmentAccountant sa{*db.config, queue};
};

TEST(SegmentAccountant, NextAppendsAtTheTipOfAFreshFile) {
  Accountant a;
  EXPECT_EQ(*a.sa.next(0), 0u);
  EXPECT_EQ(*a.sa.next(kSs), kSs);
  EXPECT_EQ(*a.sa.next(2 * kSs), 2 * kSs);
  EXPECT_EQ(a.sa.tip(), 3 * kSs);
  EXPECT_TRUE(a.sa.segments()[1].is_active());
  EXPECT_EQ(a.sa.segments()[1].lsn(), static_cast<Lsn>(kSs));
  EXPECT_EQ(a.sa.ordering().at(2 * kSs), 2 * kSs);
}

TEST(SegmentAccountant, SegmentWithAHigherLsnMayGoToALowerOffset) {
  Accountant a;
  EXPECT_EQ(*a.sa.next(3 * kSs), 0u);
}

TEST(SegmentAccountantDeathTest, LsnBelowItsOffsetPanics) {
  EXPECT_DEATH(
      {
        Accountant a;
        (void)a.sa.next(kSs);
        (void)a.sa.next(0);
      },
      "lsn 0 should always be greater than or equal to lid 1024");
  EXPECT_DEATH(
      {
        Accountant a;
        (void)a.sa.next(5);
      },
      "unaligned Lsn provided to next!");
}

TEST(SegmentAccountant, StabilizeDeactivatesSegmentsBelowTheNormalizedLsn) {
  Accountant a;
  for (Lsn l = 0; l < 3 * static_cast<Lsn>(kSs); l += kSs) ASSERT_TRUE(a.sa.next(l));
  // Each segment keeps one live page, so that deactivation leaves it Inactive.
  for (PageId pid = 0; pid < 3; ++pid) a.sa.mark_link(pid + 10, inline_ci(static_cast<Lsn>(pid * kSs + 20), 900));

  ASSERT_TRUE(a.sa.stabilize(kSs - 1));  // normalized -ss
  EXPECT_TRUE(a.sa.segments()[0].is_active());
  ASSERT_TRUE(a.sa.stabilize(kSs));  // normalized 0
  EXPECT_TRUE(a.sa.segments()[0].is_inactive());
  EXPECT_TRUE(a.sa.segments()[1].is_active());
  ASSERT_TRUE(a.sa.stabilize(2 * kSs + 5));  // normalized ss
  EXPECT_TRUE(a.sa.segments()[1].is_inactive());
  EXPECT_TRUE(a.sa.segments()[2].is_active());
  EXPECT_EQ(a.sa.max_stabilized_lsn(), static_cast<Lsn>(kSs));
}

// A segment's way through Inactive, Draining (at 50 % live, not at 51 %), the clean queue and
// Free, entering the free set only once the segment that holds its replacements is durable.
TEST(SegmentAccountant, SegmentDrainsAndIsFreedAfterItsReplacementsAreDurable) {
  Accountant a;
  ASSERT_EQ(*a.sa.next(0), 0u);
  std::vector<CacheInfo> old = {inline_ci(20, 522), inline_ci(542, 300), inline_ci(842, 1), inline_ci(843, 1)};
  for (PageId pid = 1; pid <= 4; ++pid) a.sa.mark_link(pid, old[pid - 1]);
  ASSERT_EQ(*a.sa.next(kSs), kSs);
  ASSERT_TRUE(a.sa.stabilize(kSs));
  const auto& s0 = std::get<Segment::Inactive>(a.sa.segments()[0].state());
  EXPECT_EQ(s0.rss, 824u);
  EXPECT_EQ(s0.max_pids, 4u);

  Lsn at = kSs + 20;
  auto replace = [&](PageId pid) {
    ASSERT_TRUE(a.sa.mark_replace(pid, at, std::vector<CacheInfo>{old[pid - 1]}, inline_ci(at, 200)));
    at += 200;
  };
  replace(2);
  replace(3);  // rss 523: 51 %, stays Inactive
  EXPECT_TRUE(a.sa.segments()[0].is_inactive());
  EXPECT_EQ(std::get<Segment::Inactive>(a.sa.segments()[0].state()).rss, 523u);
  replace(4);  // rss 522: 50 %
  ASSERT_TRUE(a.sa.segments()[0].is_draining());
  EXPECT_EQ(a.queue->snapshot(), (std::map<LogOffset, std::set<PageId>>{{0, {1}}}));

  EXPECT_EQ(a.queue->pop(), (std::pair<PageId, LogOffset>{1, 0}));
  EXPECT_EQ(a.queue->pop(), std::nullopt);  // empty set: removed, nothing this time
  EXPECT_TRUE(a.queue->snapshot().empty());

  replace(1);  // the last live page: Free, but its replacements sit in an Active segment
  EXPECT_TRUE(a.sa.segments()[0].is_free());
  EXPECT_TRUE(a.sa.free().empty());
  EXPECT_EQ(std::get<Segment::Active>(a.sa.segments()[1].state()).can_free_upon_deactivation, std::set<Lsn>{0});

  ASSERT_EQ(*a.sa.next(2 * kSs), 2 * kSs);
  ASSERT_TRUE(a.sa.stabilize(2 * kSs));
  EXPECT_TRUE(a.sa.segments()[1].is_inactive());
  EXPECT_EQ(a.sa.free(), std::set<LogOffset>{0});
  EXPECT_FALSE(a.sa.ordering().contains(0));
  // Its header is wiped at once (it names no segment any more), and the offset is used
  // again only once a sync made that durable: until then a new segment goes to the tip.
  EXPECT_EQ(a.sa.wiping(), (std::map<LogOffset, std::uint64_t>{{0, 1}}));
  auto header = *a.db.config->file()->read_from(0);
  header.resize(SEG_HEADER_LEN);
  const auto freed = SegmentHeader::encode(FREED_SEGMENT_LSN, -1);
  EXPECT_EQ(header, std::vector<std::uint8_t>(freed.begin(), freed.end()));
  EXPECT_EQ(*a.sa.next(3 * kSs), 3 * kSs);
  a.sa.wipes_durable(a.sa.wipes_made());
  EXPECT_TRUE(a.sa.wiping().empty());
  EXPECT_EQ(*a.sa.next(4 * kSs), 0u);  // the lowest free offset is reused first
}

TEST(SegmentAccountant, ReplacementInTheSameSegmentKeepsThePage) {
  Accountant a;
  ASSERT_EQ(*a.sa.next(0), 0u);
  a.sa.mark_link(7, inline_ci(20, 300));
  ASSERT_TRUE(a.sa.mark_replace(7, 320, std::vector<CacheInfo>{inline_ci(20, 300)}, inline_ci(320, 600)));
  const auto& s = std::get<Segment::Active>(a.sa.segments()[0].state());
  EXPECT_EQ(s.pids, std::set<PageId>{7});
  EXPECT_TRUE(s.deferred_replaced_pids.empty());
  EXPECT_EQ(s.deferred_replaced_rss, 300u);
  ASSERT_EQ(*a.sa.next(kSs), kSs);
  a.sa.mark_link(8, inline_ci(kSs + 20, 600));
  ASSERT_TRUE(a.sa.stabilize(kSs));
  const auto& i = std::get<Segment::Inactive>(a.sa.segments()[0].state());
  EXPECT_EQ(i.rss, 600u);
  EXPECT_EQ(i.replaced_pids, 0u);
  EXPECT_EQ(i.pids, std::set<PageId>{7});
}

TEST(SegmentAccountant, BlobFilesOfReplacedFragments) {
  Accountant a;
  auto blob = [&](Lsn lsn) { return std::filesystem::exists(a.db.config->blob_path(lsn)); };
  for (Lsn l : {100, 200, 300}) ASSERT_TRUE(write_blob(*a.db.config, l, MessageKind::BlobNode, {}));
  ASSERT_EQ(*a.sa.next(0), 0u);
  CacheInfo lone{1, 100, DiskPointer::new_blob(100, 100), 16};
  a.sa.mark_link(5, lone);
  // A lone blob whose pointer is re-logged keeps its file.
  CacheInfo relogged{1, 400, DiskPointer::new_blob(400, 100), 16};
  ASSERT_TRUE(a.sa.mark_replace(5, 400, std::vector<CacheInfo>{lone}, relogged));
  EXPECT_TRUE(blob(100));

  // A blob among several fragments goes, once the replacing segment is deactivated.
  CacheInfo base = inline_ci(20, 40);
  CacheInfo link{2, 200, DiskPointer::new_blob(200, 200), 16};
  a.sa.mark_link(6, base);
  a.sa.mark_link(6, link);
  ASSERT_EQ(*a.sa.next(kSs), kSs);
  ASSERT_TRUE(a.sa.mark_replace(6, kSs + 20, std::vector<CacheInfo>{base, link}, inline_ci(kSs + 20, 40)));
  EXPECT_TRUE(blob(200));
  EXPECT_EQ(std::get<Segment::Active>(a.sa.segments()[1].state()).deferred_rm_blob, std::set<Lsn>{200});
  ASSERT_EQ(*a.sa.next(2 * kSs), 2 * kSs);
  ASSERT_TRUE(a.sa.stabilize(2 * kSs));
  EXPECT_FALSE(blob(200));
  EXPECT_TRUE(blob(100));
  EXPECT_TRUE(blob(300));
}

TEST(SegmentCleanQueue, PopTakesTheLowestPageOfTheLowestSegment) {
  SegmentCleanQueue q;
  q.add_pids(2048, {9, 3});
  q.add_pids(1024, {});
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop(), (std::pair<PageId, LogOffset>{3, 2048}));
  EXPECT_EQ(q.pop(), (std::pair<PageId, LogOffset>{9, 2048}));
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop(), std::nullopt);
}

// A file of 4 segments whose bytes are all 0xab, with live data only in `live` segments.
RecoveredSegments fill_file(TempDb& db, std::size_t segments, std::vector<std::size_t> live) {
  std::vector<std::uint8_t> junk(segments * kSs, 0xab);
  EXPECT_TRUE(db.config->file()->pwrite_all(junk, 0));
  RecoveredSegments r;
  for (std::size_t i : live) {
    r.fragments.push_back({i + 1, static_cast<Lsn>(i * kSs + 20), DiskPointer::new_inline(i * kSs + 20), 100});
  }
  return r;
}

TEST(SegmentAccountantStart, FreedSegmentsAreZeroedAndTheTailIsCutOff) {
  TempDb db(kSs);
  auto recovered = fill_file(db, 4, {0});
  auto sa = SegmentAccountant::start(*db.config, Arc<SegmentCleanQueue>::make(), recovered);
  ASSERT_TRUE(sa) << sa.error().display();
  // Freeing 1 and 2 truncates nothing; freeing 3 cuts the file to 3 ss, then to 2 ss, while
  // more than one segment stays free.
  EXPECT_EQ((*sa)->tip(), 2 * kSs);
  EXPECT_EQ((*sa)->free(), std::set<LogOffset>{kSs});
  EXPECT_EQ((*sa)->pending_truncations(), 0u);
  EXPECT_EQ(*db.config->file()->len(), 2 * kSs);
  auto bytes = *db.config->file()->read_from(0);
  // The free segment left is wiped: the freed segment's header, then zeros.
  const auto freed = SegmentHeader::encode(FREED_SEGMENT_LSN, -1);
  EXPECT_TRUE(std::equal(freed.begin(), freed.end(), bytes.begin() + kSs));
  EXPECT_EQ(std::count(bytes.begin() + kSs + SEG_HEADER_LEN, bytes.end(), 0), static_cast<long>(kSs - SEG_HEADER_LEN));
  EXPECT_TRUE((*sa)->segments()[0].is_active());
  EXPECT_EQ((*sa)->ordering(), (std::map<Lsn, LogOffset>{{0, 0}}));
  EXPECT_EQ(*(*sa)->next(kSs), kSs);
}

TEST(SegmentAccountantStart, ActiveSegmentBeyondTheFileIsCorruption) {
  TempDb db(kSs);
  RecoveredSegments r;
  r.active_segment = 2 * kSs;
  auto sa = SegmentAccountant::start(*db.config, Arc<SegmentCleanQueue>::make(), r);
  ASSERT_FALSE(sa);
  EXPECT_TRUE(sa.error().is_corruption());
  r.active_segment = 0;
  r.stable_lsn = 5 * kSs + 7;
  auto ok = SegmentAccountant::start(*db.config, Arc<SegmentCleanQueue>::make(), r);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->segments()[0].lsn(), static_cast<Lsn>(5 * kSs));
}

// Truncations must not depend on a free io thread: the write jobs that fill the pool wait
// for the accountant's mutex, which the allocation that needs the truncation holds.
TEST(SegmentAccountantStart, TruncationsCompleteWhileEveryIoThreadIsBusy) {
  auto& pool = ThreadPool::pool();
  // Shared with the blocking jobs, which may still be waking up after the test returns.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<std::uint64_t> running{0};
  };
  auto gate = std::make_shared<Gate>();
  const std::uint64_t workers = pool.total_threads();
  for (std::uint64_t i = 0; i < workers; ++i) {
    ASSERT_TRUE(pool.enqueue(make_pool_job([gate] {
      gate->running.fetch_add(1);
      std::unique_lock<std::mutex> g(gate->mu);
      gate->cv.wait(g, [&] { return gate->release; });
    })));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate->running.load() < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(gate->running.load(), workers);

  TempDb db(kSs);
  auto recovered = fill_file(db, 4, {0});
  auto done = std::async(std::launch::async, [&] {
    return SegmentAccountant::start(*db.config, Arc<SegmentCleanQueue>::make(), recovered);
  });
  bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(finished) << "start-up waited for a truncation job that no io thread could run";
  auto sa = done.get();
  ASSERT_TRUE(sa);
  EXPECT_EQ(*db.config->file()->len(), 2 * kSs);
}

TEST(DeferredSegmentOps, TakeAllReturnsTheNewestFirst) {
  DeferredSegmentOps ops;
  auto guard = epoch::pin();
  for (PageId pid = 1; pid <= 3; ++pid) {
    auto op = std::make_unique<DeferredSegmentOp>();
    op->pid = pid;
    ops.push(std::move(op), guard);
  }
  DeferredSegmentOp* list = ops.take_all(guard);
  std::vector<PageId> seen;
  while (list != nullptr) {
    seen.push_back(list->pid);
    delete std::exchange(list, list->next);
  }
  EXPECT_EQ(seen, (std::vector<PageId>{3, 2, 1}));
  EXPECT_TRUE(ops.empty());
}

}  // namespace
}  // namespace vosk
