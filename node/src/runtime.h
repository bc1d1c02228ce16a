// Runtime: the process's asynchronous runtime.
//
// A pool of worker threads ("narvo-worker") runs one asio::io_context for the tasks that
// the program spawns (the network task and its connections); the main thread does not
// join the pool. block_on() runs one coroutine on the calling thread, in a context of its
// own that no other thread runs, until it completes: the entry point runs async_main that
// way, so everything async_main awaits directly stays on the main thread.
//
// Lifecycle: build(), then any number of spawns onto executor(), then shutdown() (also
// done by the destructor): the pool stops, its threads are joined, and every task that is
// still pending is destroyed with all it owns, on the calling thread. Only the owning
// thread calls build/block_on/shutdown; executor() may be used from any thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/expected.h"

namespace narvo::node {

class Runtime {
 public:
  // `workers` 0: as many as processors are available to the process. The error is the
  // reason the pool could not be built (a thread that could not be started).
  static Expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Valid until shutdown().
  asio::io_context::executor_type executor() { return pool_->get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the calling thread until it completes and returns its value. An
  // exception that leaves the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task);

  void shutdown();

 private:
  Runtime() : pool_(std::make_unique<asio::io_context>()), pool_guard_(asio::make_work_guard(*pool_)) {}

  std::unique_ptr<asio::io_context> pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_guard_;
  std::vector<std::thread> threads_;
};

// The number of processors this process may run on (at least 1).
unsigned available_parallelism();

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  asio::io_context ctx(1);
  auto guard = asio::make_work_guard(ctx);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      guard.reset();
    });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      guard.reset();
    });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace narvo::node
