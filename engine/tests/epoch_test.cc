/*
 * Tests epoch-based deferred reclamation: a Guard pins its thread, functions handed to defer run
 * only once every guard pinned before them is gone, and reclaim_now runs whatever has become due.
 * The fixture drains leftovers and turns poisoning on before each test, then drains and checks
 * that nothing is still pending afterwards. PinnedThread supplies a guard that another thread
 * holds. The last tests cover the tagged Atomic and Shared pointers and a stress run in which
 * readers dereference objects that writers swap out and release through the facility.
 */
#include "engine/src/epoch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vosk::epoch {
namespace {

using namespace std::chrono_literals;

// Runs reclamation until nothing deferred is left (no guard may be pinned anywhere).
void drain() {
  // A single reclaim may only advance the epoch, so up to ten passes are made. The bound keeps a
  // stray pin from hanging the test, and TearDown then reports what is left.
  for (int i = 0; i < 10 && pending() != 0; ++i) reclaim_now();
}

class EpochTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain();
    set_poison(true);
  }
  void TearDown() override {
    drain();
    set_poison(false);
    EXPECT_EQ(pending(), 0u);
  }
};

// Holds a guard on its own thread until told to let go.
class PinnedThread {
 public:
  PinnedThread()
      : t_([this] {
          Guard g;
          pinned_.store(true);
          while (!release_.load()) std::this_thread::sleep_for(1ms);
        }) {
    while (!pinned_.load()) std::this_thread::yield();
  }
  // Releasing here means a failed assertion never destroys a still-joinable std::thread, which
  // would call std::terminate.
  ~PinnedThread() { release(); }
  void release() {
    release_.store(true);
    // The joinable check makes release idempotent: the test calls it, and then the destructor
    // calls it again.
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> pinned_{false};
  std::atomic<bool> release_{false};
  std::thread t_;
};

TEST_F(EpochTest, DeferredWaitsForEveryGuardPinnedBeforeIt) {
  PinnedThread reader;
  std::atomic<int> ran{0};
  {
    Guard g;
    g.defer([&ran] { ran.fetch_add(1); });
  }
  // Twenty passes show that repeated reclamation cannot get past the reader's older pin.
  for (int i = 0; i < 20; ++i) reclaim_now();
  EXPECT_EQ(ran.load(), 0) << "ran while an older guard is still pinned";
  reader.release();
  reclaim_now();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(EpochTest, OwnNestedGuardsHoldBackReclamation) {
  std::atomic<int> ran{0};
  {
    Guard outer;
    {
      Guard inner;
      EXPECT_TRUE(is_pinned());
      inner.defer([&ran] { ran.fetch_add(1); });
    }
    EXPECT_TRUE(is_pinned()) << "releasing the inner guard must not unpin the thread";
    for (int i = 0; i < 5; ++i) reclaim_now();
    EXPECT_EQ(ran.load(), 0);
  }
  EXPECT_FALSE(is_pinned());
  reclaim_now();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(EpochTest, ExitingThreadHandsOverItsDeferredFunctions) {
  std::atomic<int> ran{0};
  std::thread([&ran] {
    Guard g;
    for (int i = 0; i < 3; ++i) g.defer([&ran] { ran.fetch_add(1); });
  }).join();
  // The functions did not run when the exiting thread dropped its guard. All three were handed to
  // the shared pending list instead.
  EXPECT_EQ(pending(), 3u);
  reclaim_now();
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(EpochTest, DeferredRunsOnceInlineOrOnTheHeap) {
  std::atomic<int> small_runs{0};
  std::atomic<int> big_runs{0};
  std::array<std::uint64_t, 16> big{};
  big[15] = 42;
  {
    Guard g;
    g.defer([&small_runs] { small_runs.fetch_add(1); });
    // This lambda captures 128 bytes by value, far more than the first lambda's single reference.
    // The 42 it adds shows the copied array arrived intact.
    g.defer([&big_runs, big] { big_runs.fetch_add(static_cast<int>(big[15])); });
  }
  drain();
  // The second drain checks that nothing already run is run again.
  drain();
  EXPECT_EQ(small_runs.load(), 1);
  EXPECT_EQ(big_runs.load(), 42);
  // A Deferred dropped unrun destroys its callable without calling it.
  auto token = std::make_shared<int>(7);
  {
    Deferred d([token, big] {
      (void)big;
      std::abort();
    });
    // While d holds its copy of token, the count is 2. It falls back to 1 when d is destroyed
    // without running, since running would abort.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// A thread that defers faster than a fixed-size collection can run must not pile up garbage:
// its own pins reclaim in proportion to what waits.
TEST_F(EpochTest, HeavyDeferralStaysBounded) {
  std::atomic<std::uint64_t> ran{0};
  std::size_t peak = 0;
  // 50000 guards times 8 deferrals gives the 400000 runs expected below. pending is sampled every
  // 4096 iterations.
  for (int i = 0; i < 50000; ++i) {
    Guard g;
    for (int k = 0; k < 8; ++k) g.defer([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    if (i % 4096 == 0) peak = std::max(peak, pending());
  }
  EXPECT_LT(peak, 16384u);
  drain();
  EXPECT_EQ(ran.load(), 400000u);
}

TEST_F(EpochTest, ReleasingAGuardOnAnotherThreadPanics) {
  // The threadsafe style re-runs the test in the child process, so a thread can be spawned inside
  // the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* g = new Guard;
        std::thread([g] { delete g; }).join();
      },
      "epoch guard released on a thread that did not pin it");
}

struct alignas(8) Counted {
  static constexpr std::uint64_t kMagic = 0x5EC0DEDCAFEF00DULL;
  static std::atomic<int> live;
  explicit Counted(std::uint64_t v) : value(v), check(~v) { live.fetch_add(1); }
  ~Counted() { live.fetch_sub(1); }
  // An object is intact only if both magic and the complement check match, so poisoned or reused
  // memory fails the test.
  bool intact() const { return magic == kMagic && check == ~value; }
  std::uint64_t magic = kMagic;
  std::uint64_t value;
  std::uint64_t check;
};
std::atomic<int> Counted::live{0};

TEST_F(EpochTest, TaggedPointerOperations) {
  Counted a(1), b(2);
  Atomic<Counted> slot;
  Guard g;
  EXPECT_TRUE(slot.load(g).is_null());
  // alignas(8) leaves the low three bits of each address zero, which is room for tags such as 5.
  auto pa = Shared<Counted>::from_raw(&a, 5);
  EXPECT_EQ(pa.tag(), 5u);
  EXPECT_EQ(pa.as_raw(), &a);
  EXPECT_TRUE(Shared<Counted>::from_bits(3).is_null()) << "a tag alone is still empty";

  auto r = slot.compare_exchange(Shared<Counted>(), pa, g);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(slot.load(g), pa);
  auto pb = Shared<Counted>::from_raw(&b);
  // Expecting tag 0 fails against tag 5, and the failure reports the stored word, pa.
  r = slot.compare_exchange(pa.with_tag(0), pb, g);
  EXPECT_FALSE(r.ok) << "the tag is part of the compared word";
  EXPECT_EQ(r.current, pa);
  EXPECT_EQ(slot.swap(pb, g), pa);
  EXPECT_EQ(slot.load(g)->value, 2u);

  std::string text = fmt::format("{}", pb);
  EXPECT_EQ(text, fmt::format("Shared {{ raw: {}, tag: 0 }}", fmt::ptr(static_cast<void*>(&b))));
  EXPECT_EQ(fmt::format("{}", slot), fmt::format("Atomic {{ raw: {}, tag: 0 }}",
                                                 fmt::ptr(static_cast<void*>(&b))));
}

// Readers keep dereferencing whatever the slot holds while writers replace it and release
// the old objects through the facility; with poisoning on, any object freed too early
// shows up as a broken magic value here, or as a use after free under AddressSanitizer.
TEST_F(EpochTest, StressReplacedObjectsOutliveTheirReaders) {
  constexpr int kSlots = 8;
  std::array<Atomic<Counted>, kSlots> slots;
  for (int i = 0; i < kSlots; ++i) slots[i].store(Shared<Counted>::from_raw(new Counted(i)));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Guard g;
        // held is loaded at the start of the guard and checked again after a possible yield, while
        // writers keep replacing slots.
        auto held = slots[r % kSlots].load(g);
        for (int k = 0; k < 16; ++k) {
          auto p = slots[(r + k) % kSlots].load(g);
          if (!p->intact()) bad.fetch_add(1);
          ++n;
        }
        // Keep a pointer across a reschedule now and then: the writers run meanwhile.
        if (n % 64 == 0) std::this_thread::yield();
        if (!held->intact()) bad.fetch_add(1);
      }
      reads.fetch_add(n);
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::uint64_t v = 1000 * (w + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        Guard g;
        auto& slot = slots[v % kSlots];
        auto old = slot.swap(Shared<Counted>::from_raw(new Counted(v++)), g);
        // The swapped-out object is only deferred, so readers that loaded it under their own
        // guards can keep using it until those guards end.
        g.defer_destroy(old);
      }
    });
  }
  std::this_thread::sleep_for(400ms);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  {
    Guard g;
    // Nulling every slot defers the final objects too, so after drain the live count must reach
    // zero.
    for (auto& s : slots) g.defer_destroy(s.swap(Shared<Counted>(), g));
  }
  drain();
  EXPECT_EQ(Counted::live.load(), 0) << "every replaced object is released exactly once";
}

}  // namespace
}  // namespace vosk::epoch
