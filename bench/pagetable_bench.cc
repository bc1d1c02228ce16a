// Page-table reads and LRU access recording from 1, 2, 4 and 8 threads, beside an
// uncontended atomic increment (each thread on its own counter) as the limit.
//
// Targets: page-table reads scale (N threads reach at least 0.6 * N times one thread's
// rate), and recording one access costs less than 10 uncontended atomic increments.
//
// Usage: pagetable_bench [seconds per measurement, default 0.5] [pages, default 65536]
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "engine/src/epoch.h"
#include "engine/src/lru.h"
#include "engine/src/pagecache/pagetable.h"

namespace {

using Clock = std::chrono::steady_clock;

struct alignas(8) Item {
  std::uint64_t pid;
  std::uint64_t payload[3];
};

// Pages in the table and in the access stream: 2^16 by default, a working set that stays in
// the processor's caches, so that the numbers show the cost of the code rather than of DRAM.
std::uint64_t g_pages = 1 << 16;
constexpr int kBatch = 64;

double g_seconds = 0.5;

// Runs `body(thread_index, stop)` on `threads` threads for the measurement time; each body
// returns the operations it did. Returns operations per second over all threads.
double measure(int threads, const std::function<std::uint64_t(int, const std::atomic<bool>&)>& body) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      total.fetch_add(body(t, stop));
    });
  }
  start.arrive_and_wait();
  auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
  stop.store(true);
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  return static_cast<double>(total.load()) / elapsed;
}

inline std::uint64_t next_pid(std::uint64_t& x) {
  x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return (x >> 20) % g_pages;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::max(0.05, std::atof(argv[1]));
  if (argc > 2) g_pages = std::clamp<std::uint64_t>(std::strtoull(argv[2], nullptr, 10), 1, 1 << 26);
  const int counts[] = {1, 2, 4, 8};

  vosk::PageTableOf<Item> table;
  {
    auto guard = vosk::epoch::pin();
    for (std::uint64_t p = 0; p < g_pages; ++p) {
      table.fill(table.entry(p), new Item{p, {p, p, p}}, guard);
    }
  }

  struct alignas(128) Counter {
    std::atomic<std::uint64_t> v{0};
  };
  std::vector<Counter> counters(8);

  std::printf("%-8s %16s %16s %16s %16s %16s\n", "threads", "atomic incr/s", "pt reads/s",
              "pt reads/s", "lru records/s", "lru records/s");
  std::printf("%-8s %16s %16s %16s %16s %16s\n", "", "(own counter)", "(pin per read)",
              "(pin per 64)", "(no eviction)", "(evicting)");

  double inc1 = 0, pin1 = 0, batch1 = 0, lru1 = 0, evict1 = 0;
  std::vector<double> pin_rates, batch_rates, lru_rates, evict_rates, inc_rates;
  std::atomic<std::uint64_t> sink{0};
  for (int n : counts) {
    double inc = measure(n, [&](int t, const std::atomic<bool>& stop) {
      std::uint64_t ops = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kBatch; ++i) counters[t].v.fetch_add(1);
        ops += kBatch;
      }
      return ops;
    });
    double pin = measure(n, [&](int t, const std::atomic<bool>& stop) {
      std::uint64_t ops = 0, x = t + 1, acc = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kBatch; ++i) {
          auto guard = vosk::epoch::pin();
          acc += table.load(next_pid(x), guard)->payload[0];
        }
        ops += kBatch;
      }
      return ops + (acc == 42 ? 1 : 0);
    });
    double batch = measure(n, [&](int t, const std::atomic<bool>& stop) {
      std::uint64_t ops = 0, x = t + 1, acc = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto guard = vosk::epoch::pin();
        for (int i = 0; i < kBatch; ++i) acc += table.load(next_pid(x), guard)->payload[0];
        ops += kBatch;
      }
      return ops + (acc == 42 ? 1 : 0);
    });
    vosk::Lru roomy(std::uint64_t{1} << 40);
    double lru = measure(n, [&](int t, const std::atomic<bool>& stop) {
      std::uint64_t ops = 0, x = t + 1, evicted = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto guard = vosk::epoch::pin();
        for (int i = 0; i < kBatch; ++i) evicted += roomy.accessed(next_pid(x), 700, guard).size();
        ops += kBatch;
      }
      sink.fetch_add(evicted);
      return ops;
    });
    // Room for a quarter of the pages (of 1 KiB each once rounded up): the tracker keeps evicting.
    vosk::Lru tight(std::max<std::uint64_t>(256, g_pages * 1024 / 4));
    double evict = measure(n, [&](int t, const std::atomic<bool>& stop) {
      std::uint64_t ops = 0, x = t + 1, evicted = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto guard = vosk::epoch::pin();
        for (int i = 0; i < kBatch; ++i) evicted += tight.accessed(next_pid(x), 700, guard).size();
        ops += kBatch;
      }
      sink.fetch_add(evicted);
      return ops;
    });
    vosk::epoch::reclaim_now();
    if (n == 1) {
      inc1 = inc, pin1 = pin, batch1 = batch, lru1 = lru, evict1 = evict;
    }
    inc_rates.push_back(inc);
    pin_rates.push_back(pin);
    batch_rates.push_back(batch);
    lru_rates.push_back(lru);
    evict_rates.push_back(evict);
    std::printf("%-8d %16.3e %16.3e %16.3e %16.3e %16.3e\n", n, inc, pin, batch, lru, evict);
  }

  std::printf("\nscaling (rate with N threads / (N x rate with one thread); target >= 0.6 for reads)\n");
  std::printf("%-8s %16s %16s %16s %16s %16s\n", "threads", "atomic incr", "pt pin/read",
              "pt pin/64", "lru", "lru evicting");
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    double n = counts[i];
    std::printf("%-8d %16.2f %16.2f %16.2f %16.2f %16.2f\n", counts[i], inc_rates[i] / (n * inc1),
                pin_rates[i] / (n * pin1), batch_rates[i] / (n * batch1),
                lru_rates[i] / (n * lru1), evict_rates[i] / (n * evict1));
  }

  // On a shared machine the increments' own scaling shows how much of it this run had;
  // the reads' scaling divided by it is the part the code is responsible for.
  std::printf("\nread scaling relative to the increments' scaling (machine-normalised)\n");
  for (std::size_t i = 1; i < std::size(counts); ++i) {
    double inc_scale = inc_rates[i] / (counts[i] * inc1);
    std::printf("%-8d %16s %16.2f %16.2f\n", counts[i], "", pin_rates[i] / (counts[i] * pin1) / inc_scale,
                batch_rates[i] / (counts[i] * batch1) / inc_scale);
  }

  std::printf("\ncost per operation on one thread, in uncontended atomic increments (%.2f ns each)\n",
              1e9 / inc1);
  std::printf("  page-table read, pin per read:   %6.2f\n", inc1 / pin1);
  std::printf("  page-table read, pin per 64:     %6.2f\n", inc1 / batch1);
  std::printf("  lru access record, no eviction:  %6.2f   (target < 10)\n", inc1 / lru1);
  std::printf("  lru access record, evicting:     %6.2f   (target < 10)\n", inc1 / evict1);
  bool reads_ok = true;
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    reads_ok = reads_ok && batch_rates[i] >= 0.6 * counts[i] * batch1 &&
               pin_rates[i] >= 0.6 * counts[i] * pin1;
  }
  bool lru_ok = inc1 / lru1 < 10 && inc1 / evict1 < 10;
  std::printf("\npage-table read scaling: %s; lru record cost: %s\n", reads_ok ? "met" : "NOT met",
              lru_ok ? "met" : "NOT met");
  return sink.load() == 0xFFFFFFFFFFFFFFFFULL ? 2 : 0;
}
