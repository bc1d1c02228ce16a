#include "engine/src/concurrency_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace vosk {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrencyGate, ProcessGateIsOneValueStartingClear) {
  auto& a = ConcurrencyGate::get();
  auto& b = ConcurrencyGate::get();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.active(), 0u);
  EXPECT_FALSE(a.flag());
}

TEST(ConcurrencyGate, SharedStepsRunTogetherOnTheFastPath) {
  ConcurrencyGate gate;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = gate.read();
        EXPECT_FALSE(g.locked());
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate.active(), 0u);
}

TEST(ConcurrencyGate, ExclusiveHolderExcludesSharedSteps) {
  ConcurrencyGate gate;
  long counter = 0;  // guarded by the gate: written only under write(), read under read()
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto g = gate.read();
        long a = counter;
        std::this_thread::yield();
        long b = counter;
        EXPECT_EQ(a, b);  // no writer runs inside a shared step
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto w = gate.write();
    ++counter;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(counter, 200);
  EXPECT_EQ(gate.active(), 0u);
}

TEST(ConcurrencyGate, SetBit31SendsStepsToTheSharedLockAndLeavesActiveUnchanged) {
  ConcurrencyGate gate;
  std::atomic<bool> entered{false};
  std::thread reader;
  {
    auto w = gate.write();
    EXPECT_EQ(gate.active(), ConcurrencyGate::kExclusiveBit);
    reader = std::thread([&] {
      auto g = gate.read();
      EXPECT_TRUE(g.locked());
      entered.store(true);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load());  // waits for the exclusive holder
    EXPECT_EQ(gate.active(), ConcurrencyGate::kExclusiveBit);
  }
  reader.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.active(), 0u);
}

// A step inside the gate that enters it again while an exclusive holder waits: the inner
// step passes through (before, it queued behind the waiting holder, which waited for the
// outer step: a deadlock).
TEST(ConcurrencyGate, ASharedStepCanReenterWhileAnExclusiveHolderWaits) {
  for (bool outer_on_slow_path : {false, true}) {
    ConcurrencyGate gate;
    std::atomic<bool> writer_in{false};
    std::optional<ConcurrencyGate::WriteGuard> early;
    if (outer_on_slow_path) {
      // A writer holds the gate first, so the outer step below takes the shared lock.
      early.emplace(gate);
    }
    std::atomic<bool> outer_in{false}, inner_done{false}, writer_started{false};
    std::thread step([&] {
      auto outer = gate.read();
      EXPECT_FALSE(outer.nested());
      outer_in.store(true);
      // Wait until a writer is queued behind this step.
      while (!writer_started.load() || (gate.active() & ConcurrencyGate::kExclusiveBit) == 0) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(20ms);
      {
        auto inner = gate.read();
        EXPECT_TRUE(inner.nested());
        EXPECT_FALSE(inner.locked());
      }
      inner_done.store(true);
    });
    if (outer_on_slow_path) {
      std::this_thread::sleep_for(20ms);  // the step queues on the shared lock meanwhile
      early.reset();
    }
    while (!outer_in.load()) std::this_thread::yield();
    std::thread writer([&] {
      writer_started.store(true);
      auto w = gate.write();
      EXPECT_TRUE(inner_done.load());  // the writer got in only after the step had left
      writer_in.store(true);
    });
    step.join();
    writer.join();
    EXPECT_TRUE(writer_in.load());
    EXPECT_EQ(gate.active(), 0u);
  }
}

TEST(ConcurrencyGateDeathTest, ExclusiveEntryFromInsideTheGatePanics) {
  EXPECT_DEATH(
      {
        ConcurrencyGate gate;
        auto r = gate.read();
        auto w = gate.write();
      },
      "ConcurrencyGate::write\\(\\) entered by a thread that is already inside the gate");
  EXPECT_DEATH(
      {
        ConcurrencyGate gate;
        auto w = gate.write();
        auto w2 = gate.write();
      },
      "already inside the gate");
}

TEST(ConcurrencyGate, ASharedStepInsideTheExclusiveHoldPassesThrough) {
  ConcurrencyGate gate;
  auto w = gate.write();
  auto r = gate.read();
  EXPECT_TRUE(r.nested());
  EXPECT_EQ(gate.active(), ConcurrencyGate::kExclusiveBit);
}

}  // namespace
}  // namespace vosk
