// Page-table reads and LRU access recording from 1, 2, 4, ... threads up to the machine's
// hardware threads, beside an uncontended atomic increment (each thread on its own counter)
// as the limit. Every workload draws its page ids from the same generator, the increments
// included (they add the page id to the counter), so the generator's cost is on both sides.
//
// Every measurement is taken in each of the interleaved rounds (for each thread count: the
// increments, then each workload); a scaling figure is the per-round ratio of the rate with
// N threads to N times the rate with one thread in the same round, reported as the median
// and range over the rounds.
//
// Targets: page-table reads scale (N threads reach at least 0.6 * N times one thread's
// rate), and recording one access costs less than 10 uncontended atomic increments.
//
// Usage: pagetable_bench [--rounds N] [--seconds S per measurement] [--pages P]
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.h"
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

// Runs `body(thread_index, stop)` on `threads` threads for the measurement time; each body
// returns the operations it did. Returns operations per second over all threads.
double measure(int threads, double seconds,
               const std::function<std::uint64_t(int, const std::atomic<bool>&)>& body) {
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
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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
  bench::Options opts = bench::parse_options(argc, argv, {5, 0.2, {}});
  for (std::size_t i = 0; i + 1 < opts.rest.size(); ++i) {
    if (opts.rest[i] == "--pages") {
      g_pages = std::clamp<std::uint64_t>(std::strtoull(opts.rest[i + 1].c_str(), nullptr, 10), 1, 1 << 26);
    }
  }
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n = 1; n < hw; n *= 2) counts.push_back(n);
  counts.push_back(hw);
  bench::print_conditions(opts);
  std::printf("%llu pages; thread counts:", static_cast<unsigned long long>(g_pages));
  for (int n : counts) std::printf(" %d", n);
  std::printf("\n\n");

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
  std::vector<Counter> counters(static_cast<std::size_t>(hw));
  vosk::Lru roomy(std::uint64_t{1} << 40);
  // Room for a quarter of the pages (of 1 KiB each once rounded up): the tracker keeps evicting.
  vosk::Lru tight(std::max<std::uint64_t>(256, g_pages * 1024 / 4));
  std::atomic<std::uint64_t> sink{0};

  using Body = std::function<std::uint64_t(int, const std::atomic<bool>&)>;
  struct Workload {
    const char* name;
    Body body;
  };
  auto lru_body = [&](vosk::Lru& lru) -> Body {
    return [&, tracker = &lru](int t, const std::atomic<bool>& stop) {
      std::uint64_t ops = 0, x = t + 1, evicted = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto guard = vosk::epoch::pin();
        for (int i = 0; i < kBatch; ++i) evicted += tracker->accessed(next_pid(x), 700, guard).size();
        ops += kBatch;
      }
      sink.fetch_add(evicted);
      return ops;
    };
  };
  std::vector<Workload> work = {
      {"atomic incr (own counter)",
       [&](int t, const std::atomic<bool>& stop) {
         std::uint64_t ops = 0, x = t + 1;
         while (!stop.load(std::memory_order_relaxed)) {
           for (int i = 0; i < kBatch; ++i) counters[t].v.fetch_add(next_pid(x));
           ops += kBatch;
         }
         return ops;
       }},
      {"pt read, pin per read",
       [&](int t, const std::atomic<bool>& stop) {
         std::uint64_t ops = 0, x = t + 1, acc = 0;
         while (!stop.load(std::memory_order_relaxed)) {
           for (int i = 0; i < kBatch; ++i) {
             auto guard = vosk::epoch::pin();
             acc += table.load(next_pid(x), guard)->payload[0];
           }
           ops += kBatch;
         }
         return ops + (acc == 42 ? 1 : 0);
       }},
      {"pt read, pin per 64",
       [&](int t, const std::atomic<bool>& stop) {
         std::uint64_t ops = 0, x = t + 1, acc = 0;
         while (!stop.load(std::memory_order_relaxed)) {
           auto guard = vosk::epoch::pin();
           for (int i = 0; i < kBatch; ++i) acc += table.load(next_pid(x), guard)->payload[0];
           ops += kBatch;
         }
         return ops + (acc == 42 ? 1 : 0);
       }},
      {"lru record, no eviction", lru_body(roomy)},
      {"lru record, evicting", lru_body(tight)},
  };

  // side[c][w]: workload w with counts[c] threads; added thread count by thread count, so
  // each round runs every workload at one count before it moves to the next.
  bench::Rounds rounds(opts.rounds);
  std::vector<std::vector<int>> side(counts.size());
  for (std::size_t c = 0; c < counts.size(); ++c) {
    for (std::size_t w = 0; w < work.size(); ++w) {
      int n = counts[c];
      const Body& body = work[w].body;
      side[c].push_back(rounds.add(fmt::format("{}, {} threads", work[w].name, n), [&, n] {
        double rate = measure(n, opts.seconds, body);
        if (w + 1 == work.size()) vosk::epoch::reclaim_now();
        return rate;
      }, "ops/s"));
    }
  }
  rounds.run();

  std::printf("operations per second, median [range] over the rounds\n");
  std::printf("%-26s %8s %30s %26s\n", "workload", "threads", "rate", "scaling (N thr / N x 1 thr)");
  for (std::size_t w = 0; w < work.size(); ++w) {
    for (std::size_t c = 0; c < counts.size(); ++c) {
      auto m = rounds.of(side[c][w]);
      auto sc = rounds.ratio(side[c][w], side[0][w], counts[c]);
      std::printf("%-26s %8d %10.3e [%.3e, %.3e] %8.2f [%.2f, %.2f]\n", c == 0 ? work[w].name : "",
                  counts[c], m.median, m.lo, m.hi, sc.median, sc.lo, sc.hi);
    }
  }

  // On a shared machine the increments' own scaling shows how much of the machine this run
  // had; the reads' scaling divided by it (per round) is the part the code is responsible for.
  std::printf("\nread scaling relative to the increments' scaling in the same round, median [range]\n");
  std::printf("%-8s %24s %24s\n", "threads", "pin per read", "pin per 64");
  for (std::size_t c = 1; c < counts.size(); ++c) {
    std::vector<double> per_read, per_64;
    for (int r = 0; r < opts.rounds; ++r) {
      auto at = [&](std::size_t cc, std::size_t w) { return rounds.samples(side[cc][w])[r]; };
      double inc_scale = at(c, 0) / (counts[c] * at(0, 0));
      per_read.push_back(at(c, 1) / (counts[c] * at(0, 1)) / inc_scale);
      per_64.push_back(at(c, 2) / (counts[c] * at(0, 2)) / inc_scale);
    }
    auto a = bench::summarize(per_read), b = bench::summarize(per_64);
    std::printf("%-8d %8.2f [%.2f, %.2f] %12.2f [%.2f, %.2f]\n", counts[c], a.median, a.lo, a.hi,
                b.median, b.lo, b.hi);
  }

  std::printf("\ncost per operation on one thread, in uncontended atomic increments of the same\n"
              "round (%.2f ns each, median), median [range]\n", 1e9 / rounds.of(side[0][0]).median);
  const char* targets[] = {"", "", "", "   (target < 10)", "   (target < 10)"};
  bool lru_ok = true;
  for (std::size_t w = 1; w < work.size(); ++w) {
    auto cost = rounds.ratio(side[0][0], side[0][w]);  // incr rate / op rate = op time / incr time
    std::printf("  %-26s %6.2f [%.2f, %.2f]%s\n", work[w].name, cost.median, cost.lo, cost.hi, targets[w]);
    if (w >= 3) lru_ok = lru_ok && cost.median < 10;
  }
  bool reads_ok = true;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    for (std::size_t w : {1u, 2u}) {
      reads_ok = reads_ok && rounds.ratio(side[c][w], side[0][w], counts[c]).median >= 0.6;
    }
  }
  std::printf("\npage-table read scaling (medians): %s; lru record cost (medians): %s\n",
              reads_ok ? "met" : "NOT met", lru_ok ? "met" : "NOT met");
  return sink.load() == 0xFFFFFFFFFFFFFFFFULL ? 2 : 0;
}
