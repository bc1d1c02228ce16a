/*
 * Tests the Runtime pool. A runtime is built with the default or a given worker count. block_on
 * runs a coroutine on the calling thread while posted work runs on workers named narvo-worker.
 * shutdown destroys a suspended task's frame and joins the workers. block_on returns a task's
 * value or rethrows its exception.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "node/src/panic.h"
#include "node/src/runtime.h"

namespace {

using narvo::node::Runtime;

TEST(Runtime, BuildsOneWorkerPerProcessorByDefault) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->worker_count(), narvo::node::available_parallelism());
  EXPECT_GE((*rt)->worker_count(), 1u);
}

TEST(Runtime, BlockOnRunsOnTheCallingThreadAndSpawnsRunOnNamedWorkers) {
  auto rt = Runtime::build(3);
  ASSERT_TRUE(rt.has_value());
  Runtime& runtime = **rt;
  const auto caller = std::this_thread::get_id();

  auto task = [&]() -> asio::awaitable<std::string> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // A task on the pool, awaited from the main context.
    std::promise<std::pair<std::thread::id, std::string>> seen;
    // The promise is set on a worker, so get() blocks the caller until a worker has run the posted
    // handler and reported its thread id and name.
    asio::post(runtime.executor(), [&] { seen.set_value({std::this_thread::get_id(), std::string(narvo::node::current_thread_name())}); });
    auto [id, name] = seen.get_future().get();
    EXPECT_NE(id, caller);
    // The timer takes the coroutine's own executor, so the thread it resumes on after the wait
    // shows where block_on runs its task.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the caller, not a worker
    co_return name;
  };
  EXPECT_EQ(runtime.block_on(task()), "narvo-worker");
}

TEST(Runtime, ShutdownDestroysPendingTasksAndJoinsWorkers) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt.has_value());
  std::atomic<bool> started{false};
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;

  // A task that waits forever and owns `flag`.
  asio::co_spawn(
      (*rt)->executor(),
      [owned = std::move(flag), &started]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        started = true;
        co_await timer.async_wait(asio::use_awaitable);
        (void)owned;
      },
      asio::detached);
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(watch.expired());
  (*rt)->shutdown();
  EXPECT_TRUE(watch.expired());  // the frame and what it owned are gone
  EXPECT_EQ((*rt)->worker_count(), 0u);
}

TEST(Runtime, BlockOnGivesTheTasksValueOrRethrows) {
  auto rt = Runtime::build(1);
  ASSERT_TRUE(rt.has_value());
  auto value = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ((*rt)->block_on(value()), 42);
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("x");
    co_return;
  };
  // The exception thrown inside the coroutine reaches the caller of block_on rather than ending on
  // the worker.
  EXPECT_THROW((*rt)->block_on(failing()), std::runtime_error);
}

}  // namespace
