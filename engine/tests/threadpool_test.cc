#include "engine/src/threadpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/support/log_capture.h"
#include "tests/support/eventually.h"

namespace vosk {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::set<std::string> thread_names_of_process() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  closedir(d);
  return names;
}

using narvo::test::eventually;

TEST(ThreadPool, FirstJobStartsSevenNamedWorkers) {
  auto waiter = ThreadPool::spawn([] { return current_thread_name(); });
  ASSERT_TRUE(waiter);
  auto name = std::move(*waiter).wait();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->rfind("vosk-io-", 0), 0u) << *name;
  EXPECT_EQ(ThreadPool::pool().spawn_count(), 7u);
  EXPECT_EQ(ThreadPool::pool().total_threads(), 7u);
  EXPECT_TRUE(eventually([] {
    auto names = thread_names_of_process();
    for (int i = 0; i < 7; ++i) {
      if (names.count("vosk-io-" + std::to_string(i)) == 0) return false;
    }
    return names.count("vosk-io-7") == 0;
  }));
}

TEST(ThreadPool, DroppedWaiterStillRunsTheJob) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    auto waiter = ThreadPool::spawn([done] {
      done->set_value();
      return 1;
    });
    ASSERT_TRUE(waiter);
  }
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

TEST(ThreadPool, GrowthAndExitRules) {
  constexpr std::uint64_t kNegativeOne = ~std::uint64_t{0};
  struct Case {
    std::size_t len;
    std::uint64_t total, waiting;
    bool grow;
  };
  const Case cases[] = {
      {7, 7, 0, false},             // not deeper than 7
      {8, 7, 0, true},              // deep, balance 0
      {8, 7, 6, true},              // balance at the bound
      {8, 7, 7, false},             // enough waiters
      {8, 7, kNegativeOne, false},  // more running than waiting: huge when unsigned
      {8, 127, 0, true},            // room for the 128th thread
      {8, 128, 0, false},           // at the cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IoPool::wants_extra_worker(c.len, c.total, c.waiting), c.grow)
        << c.len << " " << c.total << " " << c.waiting;
  }
  EXPECT_FALSE(IoPool::worker_should_exit(true, 100, 100));
  EXPECT_FALSE(IoPool::worker_should_exit(false, 4, 100));
  EXPECT_FALSE(IoPool::worker_should_exit(false, 5, 2));
  EXPECT_TRUE(IoPool::worker_should_exit(false, 5, 3));
}

// A gate the test opens once; jobs block on it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(ThreadPool, DeepQueueStartsOneExtraWorkerAndRunningWorkersStopGrowth) {
  static IoPool& pool = IoPool::create({.base_workers = 0, .name_prefix = "grow-"});
  Gate gate;
  std::promise<void> first_started;
  std::vector<ResultWaiter<int>> waiters;
  for (int i = 0; i < 8; ++i) {
    auto w = pool.spawn([i, &gate, &first_started] {
      if (i == 0) first_started.set_value();
      gate.opened.wait();
      return i;
    });
    ASSERT_TRUE(w);
    waiters.push_back(std::move(*w));
    // Seven queued jobs are not deep enough; the eighth is.
    EXPECT_EQ(pool.total_threads(), i < 7 ? 0u : 1u);
  }
  first_started.get_future().wait();
  // The one worker runs a job: the waiting balance is -1, so no further worker starts.
  for (int i = 8; i < 28; ++i) {
    auto w = pool.spawn([i] { return i; });
    ASSERT_TRUE(w);
    waiters.push_back(std::move(*w));
  }
  EXPECT_EQ(pool.total_threads(), 1u);
  EXPECT_EQ(pool.spawn_count(), 1u);
  gate.open.set_value();
  for (int i = 0; i < 28; ++i) EXPECT_EQ(std::move(waiters[static_cast<std::size_t>(i)]).wait(), i);
}

// Jobs queued together come back in order with their values; a deep batch starts an extra
// worker as single jobs do, and an empty batch queues nothing.
TEST(ThreadPool, JobsQueuedTogetherRunAsSingleJobsDo) {
  static IoPool& pool = IoPool::create({.base_workers = 0, .name_prefix = "batch-"});
  auto none = pool.spawn_all(std::vector<std::function<int()>>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(pool.queue_len(), 0u);
  EXPECT_EQ(pool.total_threads(), 0u);

  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back([i] { return i * i; });
  auto waiters = pool.spawn_all(std::move(jobs));
  ASSERT_TRUE(waiters);
  ASSERT_EQ(waiters->size(), 20u);
  // The eighth append makes the queue deep (with no worker yet, nothing else starts one).
  EXPECT_GE(pool.spawn_count(), 1u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(std::move((*waiters)[static_cast<std::size_t>(i)]).wait(), i * i);

  // On the process's pool: every job is taken by one of its workers.
  std::vector<std::function<std::string()>> named(30, [] { return current_thread_name(); });
  auto on_pool = ThreadPool::spawn_all(std::move(named));
  ASSERT_TRUE(on_pool);
  for (auto& w : *on_pool) {
    auto name = std::move(w).wait();
    ASSERT_TRUE(name);
    EXPECT_EQ(name->rfind("vosk-io-", 0), 0u) << *name;
  }
}

// Occupies every base worker of `pool`, then starts one extra worker and runs `jobs` jobs,
// which only the extra worker is free to take. Returns the gate holding the base workers.
std::unique_ptr<Gate> run_jobs_on_extra_worker(IoPool& pool, unsigned base, int jobs,
                                               const std::string& extra_name) {
  auto gate = std::make_unique<Gate>();
  std::vector<std::future<void>> started;
  for (unsigned i = 0; i < base; ++i) {
    std::promise<void> p;
    started.push_back(p.get_future());
    // The jobs own what they touch: they outlive this function and maybe the test.
    auto w = pool.spawn([p = std::move(p), opened = gate->opened]() mutable {
      p.set_value();
      opened.wait();
      return 0;
    });
    EXPECT_TRUE(w);
  }
  for (auto& s : started) s.wait();
  EXPECT_TRUE(pool.spawn_worker(false));
  for (int i = 0; i < jobs; ++i) {
    auto w = pool.spawn([] { return current_thread_name(); });
    EXPECT_TRUE(w);
    EXPECT_EQ(std::move(*w).wait(), extra_name);
  }
  return gate;
}

TEST(ThreadPool, ExtraWorkerLeavesOnlyAfterFiveJobsAndThreeIdlePasses) {
  // While every base worker runs a job the waiting balance is below zero, which compared
  // unsigned is 8 or more: each pass of the extra worker counts as idle.
  static IoPool& five = IoPool::create({.base_workers = 7, .name_prefix = "five-"});
  static IoPool& four = IoPool::create({.base_workers = 7, .name_prefix = "four-"});
  auto gate5 = run_jobs_on_extra_worker(five, 7, 5, "five-7");
  auto gate4 = run_jobs_on_extra_worker(four, 7, 4, "four-7");
  EXPECT_TRUE(eventually([&] { return five.total_threads() == 7; }, 3000ms));
  // Four jobs are too few to leave, however many idle passes follow.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(four.total_threads(), 8u);
  EXPECT_EQ(five.total_threads(), 7u);
  gate5->open.set_value();
  gate4->open.set_value();
}

int refuse_thread(void* (*)(void*), void*) { return EAGAIN; }

TEST(ThreadPool, RefusedThreadIsWarnedOnceAndSpawnStillSucceeds) {
  testing::LogCapture logs;
  static IoPool& pool = IoPool::create({.base_workers = 0, .name_prefix = "refused-",
                                        .start_thread = &refuse_thread});
  for (int i = 0; i < 12; ++i) {
    auto w = pool.spawn([] { return 0; });
    EXPECT_TRUE(w) << i;
  }
  // Every refused start keeps its unit in total_threads.
  EXPECT_EQ(pool.total_threads(), pool.spawn_count());
  EXPECT_GE(pool.spawn_count(), 2u);
  auto want = fmt::format("Failed to dynamically increase the threadpool size: {:?}.",
                          IoError::from_os(EAGAIN));
  EXPECT_EQ(logs.count(log::Level::Warn, "vosk::threadpool", want), 1u);
  EXPECT_NE(want.find("WouldBlock"), std::string::npos) << want;
}

}  // namespace
}  // namespace vosk
