#include "engine/src/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/src/stats.h"

namespace vosk {
namespace {

std::atomic<int> g_builds{0};

struct Built {
  int value;
};

Built* build_slowly() {
  g_builds.fetch_add(1);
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
  EXPECT_TRUE(g_lazy.is_built());
}

TEST(EngineStats, OneAlignedZeroedRecordPerProcess) {
  auto& a = EngineStats::get();
  auto& b = EngineStats::get();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&a) % 128, 0u);
  for (const auto& c : a.counters) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&c) % 128, 0u);
    EXPECT_EQ(c.value.load(), 0u);
  }
  for (const auto& h : a.histograms) {
    ASSERT_NE(h.buckets, nullptr);
    EXPECT_EQ(h.buckets[0].load(), 0u);
    EXPECT_EQ(h.buckets[EngineStats::kBuckets - 1].load(), 0u);
    EXPECT_EQ(h.sum.load() + h.count.load(), 0u);
  }
}

}  // namespace
}  // namespace vosk
