/*
 * Tests a one-shot handoff between threads. make_result_slot yields a filler and a waiter, and the
 * filler hands over at most one value through an rvalue fill. The waiter's rvalue wait blocks
 * until that value arrives, or returns nullopt once the filler is destroyed unfilled. The cases
 * cover delivery across threads, a wait after the fill, either side dropped early, and poll
 * registering a waker that runs once.
 */
#include "engine/src/result_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vosk {
namespace {

TEST(ResultSlot, FillOnAnotherThreadReachesTheWaiter) {
  // The test runs 200 rounds so that the fill and the wait meet in different orders across rounds,
  // with the fill landing sometimes before the wait and sometimes during it.
  for (int round = 0; round < 200; ++round) {
    auto slot = make_result_slot<std::unique_ptr<std::string>>();
    std::thread filler([f = std::move(slot.filler), round]() mutable {
      std::move(f).fill(std::make_unique<std::string>("item " + std::to_string(round)));
    });
    auto item = std::move(slot.waiter).wait();
    // The thread is joined only after wait returns, so a wait that never woke would hang the test
    // instead of passing.
    filler.join();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(**item, "item " + std::to_string(round));
  }
}

TEST(ResultSlot, WaitAfterFillReturnsAtOnce) {
  auto slot = make_result_slot<int>();
  std::move(slot.filler).fill(7);
  EXPECT_EQ(std::move(slot.waiter).wait(), 7);
}

TEST(ResultSlot, FillerDroppedUnfilledWakesTheWaiterWithNoItem) {
  auto slot = make_result_slot<int>();
  std::thread dropper([f = std::move(slot.filler)]() mutable {
    auto gone = std::move(f);  // destroyed at the end of the job, never filled
  });
  EXPECT_EQ(std::move(slot.waiter).wait(), std::nullopt);
  dropper.join();
}

TEST(ResultSlot, DroppedWaiterLetsTheFillerFinish) {
  auto slot = make_result_slot<std::vector<int>>();
  { auto gone = std::move(slot.waiter); }
  std::thread filler([f = std::move(slot.filler)]() mutable { std::move(f).fill({1, 2, 3}); });
  filler.join();
}

TEST(ResultSlot, PollRegistersAWakerCalledOnceOnFill) {
  auto slot = make_result_slot<int>();
  std::atomic<int> woken{0};
  // Before the fill, poll reports not ready and keeps the waker; the fill on the other thread must
  // then run it exactly once.
  EXPECT_FALSE(slot.waiter.poll([&] { woken.fetch_add(1); }));
  std::thread filler([f = std::move(slot.filler)]() mutable { std::move(f).fill(3); });
  filler.join();
  EXPECT_EQ(woken.load(), 1);
  // After the fill, poll reports ready at once, and the final count of 1 shows this second waker
  // was never called.
  EXPECT_TRUE(slot.waiter.poll([&] { woken.fetch_add(1); }));
  EXPECT_EQ(std::move(slot.waiter).wait(), 3);
  EXPECT_EQ(woken.load(), 1);
}

TEST(ResultSlot, ManyPairsAcrossThreads) {
  constexpr int kPairs = 64;
  std::vector<ResultWaiter<int>> waiters;
  std::vector<std::thread> fillers;
  for (int i = 0; i < kPairs; ++i) {
    auto slot = make_result_slot<int>();
    waiters.push_back(std::move(slot.waiter));
    fillers.emplace_back([f = std::move(slot.filler), i]() mutable {
      if (i % 5 != 0) std::move(f).fill(i);  // every fifth job ends without a value
    });
  }
  for (int i = 0; i < kPairs; ++i) {
    // Waiters are drained in index order while fillers finish in any order; every fifth pair was
    // dropped unfilled and must yield nullopt.
    auto got = std::move(waiters[static_cast<std::size_t>(i)]).wait();
    if (i % 5 == 0) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, i);
    }
  }
  for (auto& t : fillers) t.join();
}

}  // namespace
}  // namespace vosk
