// Runtime: a multi-threaded asynchronous runtime for network tests: one io_context run by
// four threads until the runtime is destroyed (which stops it and joins them). Declare it
// before everything whose tasks run on it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

namespace narvo::testing {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace narvo::testing
