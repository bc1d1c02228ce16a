/*
 * Runs a Flusher over a page cache started by RecoveryDb and checks its background work. It writes
 * and syncs the log until stable_lsn covers a new page, stops promptly even during a very long
 * period, and relocates pages queued in the clean queue. On a failed fsync it records a global
 * error after which flushes, allocations and make_stable all fail. Each Flusher lives in a scope
 * or unique_ptr so it is stopped before the cache is closed, and LogCapture counts log lines to
 * show which paths ran.
 */
#include "engine/src/flusher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/src/pagecache/logger.h"
#include "engine/tests/support/log_capture.h"
#include "engine/tests/support/recovery_db.h"
#include "tests/support/eventually.h"

namespace vosk {
namespace {

using log::Level;
using testing::leaf_with;
using testing::LogCapture;
using testing::RecoveryDb;

// The segment size; a lid below it lies in segment zero.
constexpr std::uint64_t kSs = 4096;

// Polls `done` for up to 20 s.
template <class F>
bool eventually(F done) {
  return narvo::test::eventually(done, std::chrono::seconds(20));
}

// Returns 0 when allocation fails, after recording the failure.
PageId allocate(PageCache& pc, const std::string& value) {
  epoch::Guard g;
  auto r = pc.allocate(Update(leaf_with(value)), g);
  EXPECT_TRUE(r.has_value());
  return r ? r->first : 0;
}

// Loads the page's cache infos under an epoch guard and returns a copy.
CacheInfos infos_of(PageCache& pc, PageId pid) {
  epoch::Guard g;
  return pc.table.load(pid, g)->cache_infos;
}

TEST(Flusher, WritesAndSyncsTheLogWithoutBeingAsked) {
  RecoveryDb db(kSs);
  auto pc = db.start().value();
  PageId pid = allocate(*pc, "durable without a flush");
  // The lsn of the page's newest cache info; the flusher must make the log stable up to it without
  // an explicit flush.
  const Lsn lsn = infos_of(*pc, pid).back().lsn;
  LogCapture logs;
  {
    // The period of 5 keeps the background thread cycling quickly within the 20 s polling bound.
    Flusher flusher("log flusher", pc, 5);
    EXPECT_TRUE(eventually([&] { return pc->iobufs->stable_lsn() >= lsn; }));
    // Once everything is written the roll finds the buffer empty.
    EXPECT_TRUE(eventually([&] {
      return logs.count(Level::Trace, "vosk::pagecache::iobuf", "skipping roll_iobuf due to empty segment") > 0;
    }));
    EXPECT_EQ(flusher.state(), FlusherState::Running);
  }
  // Counted after the flusher is gone; the text must match the logged message exactly, spacing
  // included.
  EXPECT_EQ(logs.count(Level::Trace, "vosk::pagecache::iobuf", "sealing ioubuf from  roll_iobuf") > 0, true);
  testing::close(pc);
}

TEST(Flusher, StopsPromptlyWhileItWaitsOutALongPeriod) {
  RecoveryDb db(kSs);
  auto pc = db.start().value();
  auto flusher = std::make_unique<Flusher>("log flusher", pc, 3'600'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Destroying the flusher must wake its waiting thread; the test passes only if the stop does not
  // wait out the period.
  flusher.reset();  // a stop that waited out the period would hang here
  testing::close(pc);
}

TEST(Flusher, RelocatesPagesOfTheCleanQueueBetweenFlushes) {
  RecoveryDb db(kSs);
  auto pc = db.start().value();
  std::vector<PageId> pids;
  // Six small pages all land in the first segment, checked by their lid being below kSs.
  for (int i = 0; i < 6; ++i) pids.push_back(allocate(*pc, "in segment zero " + std::to_string(i)));
  for (PageId pid : pids) ASSERT_LT(infos_of(*pc, pid).front().pointer.lid(), kSs);
  // Later segments, so that relocated pages land elsewhere.
  for (int i = 0; i < 40; ++i) allocate(*pc, std::string(300, 'f'));
  ASSERT_TRUE(testing::flush(*pc));
  // Queues the six pages under segment 0, so the flusher rewrites them and their oldest pointer
  // moves to a lid of at least kSs.
  pc->iobufs->clean_queue()->add_pids(0, std::set<PageId>(pids.begin(), pids.end()));
  {
    Flusher flusher("log flusher", pc, 5);
    EXPECT_TRUE(eventually([&] {
      for (PageId pid : pids) {
        if (infos_of(*pc, pid).front().pointer.lid() < kSs) return false;
      }
      return true;
    }));
  }
  for (PageId pid : pids) {
    epoch::Guard g;
    auto v = pc->get(pid, g);
    ASSERT_TRUE(v && v->has_value());
    // After relocation each page still reads back its own value, whose first 16 characters are "in
    // segment zero ".
    EXPECT_EQ(testing::value_of((**v).update()->as_node()).substr(0, 16), "in segment zero ");
  }
  ASSERT_TRUE(testing::flush(*pc));
  testing::close(pc);
}

// Fails every fsync with EIO while `fail` is set.
struct FailingFsyncIo : FileIo {
  // Atomic because the flusher thread reads it while the test thread sets and clears it.
  std::atomic<bool> fail{false};
  int fsync(int fd) override {
    if (fail.load()) {
      errno = EIO;
      return -1;
    }
    return FileIo::fsync(fd);
  }
};

// Whether the failed sync finds messages that no flush made durable yet or none: from then
// on nothing is reported durable, and a flush returns the error even when nothing new was
// reserved since the last one.
TEST(Flusher, AFailedSyncIsTheDatabasesFatalError) {
  for (bool written_since : {false, true}) {
    SCOPED_TRACE(written_since ? "a page written since the last flush" : "nothing reserved since the last flush");
    RecoveryDb db(kSs);
    auto io = std::make_shared<FailingFsyncIo>();
    // The failing layer must be set before start so the page cache's file uses it.
    db.config.file_io(io);
    auto pc = db.start().value();
    allocate(*pc, "before the failure");
    ASSERT_TRUE(testing::flush(*pc));
    if (written_since) allocate(*pc, "not flushed");
    LogCapture logs;
    {
      io->fail = true;
      Flusher flusher("log flusher", pc, 5);
      ASSERT_TRUE(eventually([&] { return pc->config.global_error().has_value(); }));
      // After the error the flusher stops on its own; the test waits for that before ending its
      // scope.
      EXPECT_TRUE(eventually([&] { return flusher.state() == FlusherState::Stopped; }));
      // Cleared before the flusher's scope ends, so the failure itself is what the later checks
      // see.
      io->fail = false;
    }
    auto error = pc->config.global_error();
    ASSERT_TRUE(error && error->is_io());
    // Exactly one error line shows the flusher reported the failure once and did not keep
    // retrying.
    EXPECT_EQ(logs.count_prefix(Level::Error, "failed to fsync from periodic flush thread: "), 1u);
    // Nothing is reported durable any more.
    auto flushed = Log(pc->iobufs, pc->config).flush();
    ASSERT_FALSE(flushed.has_value()) << "flushed " << *flushed;
    EXPECT_EQ(flushed.error().display(), error->display());
    epoch::Guard g;
    EXPECT_FALSE(pc->allocate(Update(leaf_with("after the failure")), g).has_value());
    // Asking for stability past the highest reserved lsn also fails once the error is set.
    EXPECT_FALSE(pc->iobufs->make_stable(pc->iobufs->max_reserved_lsn() + 1, false).has_value());
    EXPECT_FALSE(Log(pc->iobufs, pc->config).flush().has_value());
  }
}

}  // namespace
}  // namespace vosk
