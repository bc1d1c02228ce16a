/*
 * Checks that a Lazy given a builder function runs it once when eight threads first ask for the
 * value together, and that every thread gets the same 128-byte-aligned object.
 */
#include "engine/src/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vosk {
namespace {

std::atomic<int> g_builds{0};

// Aligned as a value alone on its cache lines would be: the block keeps the alignment.
struct alignas(128) Built {
  int value;
};

Built* build_slowly() {
  g_builds.fetch_add(1);
  // The pause keeps the first build running while the other threads arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return new Built{42};
}

constinit Lazy<Built> g_lazy{&build_slowly};

TEST(Lazy, ConcurrentFirstUseBuildsOnceAndSharesTheAddress) {
  EXPECT_FALSE(g_lazy.is_built());
  std::vector<std::thread> threads;
  std::vector<Built*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &g_lazy.get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_builds.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->value, 42);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(seen[0]) % 128, 0u);
  EXPECT_TRUE(g_lazy.is_built());
}

}  // namespace
}  // namespace vosk
