// AsyncQueue: bounded waits, close-then-drain, and many producers on many threads.
#include "sync/src/p2p/queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;

// The work guard keeps run() from returning on four threads while nothing is queued; the
// destructor resets it before joining, otherwise the joins would never return.
struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Pool() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    guard.reset();
    for (auto& t : threads) t.join();
  }
};

TEST(AsyncQueue, CloseKeepsQueuedItemsForTheReceiver) {
  Pool pool;
  // A capacity of 4 lets the three sends below finish without waiting for a receiver.
  AsyncQueue<int> q(4);
  auto got = asio::co_spawn(
      asio::make_strand(pool.io),
      [&]() -> asio::awaitable<std::vector<int>> {
        for (int i = 0; i < 3; ++i) co_await q.send(i);
        q.close();
        const bool sent = co_await q.send(99);  // refused after close
        EXPECT_FALSE(sent);
        std::vector<int> out;
        while (auto v = co_await q.receive()) out.push_back(*v);
        co_return out;
      },
      asio::use_future);
  ASSERT_EQ(got.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<int>{0, 1, 2}));
}

TEST(AsyncQueue, SendersWaitForRoomAndEveryItemArrivesOnce) {
  Pool pool;
  // Capacity 2 with eight producers forces most sends to wait until the receiver frees room.
  AsyncQueue<int> q(2);
  constexpr int kProducers = 8, kEach = 500;
  std::atomic<int> finished{0};
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool.io),
        [&, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            std::size_t before = q.size();
            // The queue never holds more than its capacity, whatever the number of waiting
            // senders.
            EXPECT_LE(before, 2u);
            co_await q.send(p * kEach + i);
          }
          // Only the last producer to finish closes the queue, so no send is refused and the
          // receiver's loop ends after every item.
          if (++finished == kProducers) q.close();
        },
        asio::detached);
  }
  auto got = asio::co_spawn(
      asio::make_strand(pool.io),
      [&]() -> asio::awaitable<std::set<int>> {
        std::set<int> seen;
        while (auto v = co_await q.receive()) EXPECT_TRUE(seen.insert(*v).second);
        co_return seen;
      },
      asio::use_future);
  ASSERT_EQ(got.wait_for(narvo::test::kPatience), std::future_status::ready);
  // 8 × 500 = 4000 distinct values show that every item arrived exactly once.
  EXPECT_EQ(got.get().size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(AsyncQueue, CloseWakesAWaitingReceiverAndSender) {
  Pool pool;
  AsyncQueue<int> q(1);
  auto recv = asio::co_spawn(
      asio::make_strand(pool.io), [&]() -> asio::awaitable<bool> { co_return (co_await q.receive()).has_value(); },
      asio::use_future);
  // The sleep gives the receiver time to start waiting on the empty queue, so close most likely
  // has to wake it.
  std::this_thread::sleep_for(20ms);
  q.close();
  ASSERT_EQ(recv.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_FALSE(recv.get());

  AsyncQueue<int> full(1);
  int one = 1;
  // Filling the single slot makes the send of 2 below wait for room.
  ASSERT_TRUE(full.try_send(one));
  auto send = asio::co_spawn(
      asio::make_strand(pool.io), [&]() -> asio::awaitable<bool> { co_return co_await full.send(2); },
      asio::use_future);
  std::this_thread::sleep_for(20ms);
  full.close();
  ASSERT_EQ(send.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_FALSE(send.get());
  // Close wakes the waiting sender with false, while the item queued before close stays for the
  // receiver.
  EXPECT_EQ(full.try_receive(), 1);
}

}  // namespace
}  // namespace narvo::p2p
