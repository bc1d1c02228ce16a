// Test support for every package: waiting for a condition that another thread brings about.
//
//   EXPECT_TRUE(narvo::test::eventually([&] { return queue.empty(); }));
#pragma once

#include <chrono>
#include <thread>

namespace narvo::test {

// How long a test waits for something that normally comes within milliseconds or seconds:
// long enough for a loaded machine under ThreadSanitizer, and nothing when the test passes
// (the wait ends as soon as the condition holds). A check that something does not happen
// keeps a short window of its own instead.
inline constexpr std::chrono::seconds kPatience{60};

// Whether `pred()` holds within `limit`, polled every millisecond (and once more at the
// end, so that a condition reached in the last poll interval counts).
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace narvo::test
