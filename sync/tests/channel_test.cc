// The queues between the daemon side and the network task: back-pressure at the capacity,
// the ends going away, and the one-shot reply channel.
#include "sync/src/network/channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>

#include "sync/src/network/messages.h"

namespace narvo::sync {
namespace {

TEST(Channel, ASendWaitsWhileTheQueueIsFullAndGoesOnWhenOneIsTaken) {
  asio::io_context io;
  // References, not bindings: clang 14 cannot capture structured bindings in lambdas.
  auto ends = channel<int>(CHANNEL_CAPACITY);
  auto& tx = ends.first;
  auto& rx = ends.second;
  for (int i = 0; i < static_cast<int>(CHANNEL_CAPACITY); ++i) {
    int v = i;
    ASSERT_TRUE(tx.try_send(v)) << i;
  }
  int extra = 99;
  EXPECT_FALSE(tx.try_send(extra));
  std::optional<bool> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await tx.send(32); }, asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.has_value()) << "the 33rd send must wait";
  EXPECT_EQ(rx.try_receive(), 0);
  io.restart();
  io.poll();  // every handler that is ready, however long they take
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  // First in, first out, the waiting one last.
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(rx.try_receive(), i);
  EXPECT_FALSE(rx.try_receive());
}

TEST(Channel, AGoneReceiverFailsSendsAndAWaitingOneIsReleased) {
  asio::io_context io;
  // References, not bindings: clang 14 cannot capture structured bindings in lambdas.
  auto ends = channel<int>(1);
  auto& tx = ends.first;
  auto& rx = ends.second;
  int v = 1;
  ASSERT_TRUE(tx.try_send(v));
  std::optional<bool> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await tx.send(2); }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.has_value());
  { auto gone = std::move(rx); }
  io.restart();
  io.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
}

TEST(Channel, TheReceiverDrainsThenSeesTheEndOnceEverySenderIsGone) {
  asio::io_context io;
  // References, not bindings: clang 14 cannot capture structured bindings in lambdas.
  auto ends = channel<int>(4);
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::vector<int> got;
  bool ended = false;
  {
    Sender<int> copy = tx;
    int v = 1;
    ASSERT_TRUE(copy.try_send(v));
    auto moved = std::move(tx);
    v = 2;
    ASSERT_TRUE(moved.try_send(v));
  }  // both senders gone
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto x = co_await rx.receive()) got.push_back(*x);
        ended = true;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(Channel, OneSenderOfTwoGoneKeepsTheQueueOpen) {
  auto [tx, rx] = channel<int>(4);
  { Sender<int> copy = tx; }
  int v = 5;
  EXPECT_TRUE(tx.try_send(v));
  EXPECT_EQ(rx.try_receive(), 5);
}

TEST(Oneshot, DeliversOnceAndEitherEndGoingAwayIsSeen) {
  asio::io_context io;
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.is_open());
    EXPECT_TRUE(tx.send(3));
    EXPECT_FALSE(tx.send(4));
    EXPECT_EQ(rx.try_receive(), 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, [&, r = std::move(rx)]() mutable -> asio::awaitable<void> { got = co_await r.receive(); },
                   asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.has_value());
    { auto gone = std::move(tx); }
    io.restart();
    io.poll();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());  // dropped unsent
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_open());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace narvo::sync
