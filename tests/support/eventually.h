// Test support for every package: waiting for a condition that another thread brings about.
//
//   EXPECT_TRUE(narvo::test::eventually([&] { return queue.empty(); }));
#pragma once

#include <chrono>
#include <thread>

namespace narvo::test {

// Whether `pred()` holds within `limit`, polled every millisecond (and once more at the
// end, so that a condition reached in the last poll interval counts).
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace narvo::test
