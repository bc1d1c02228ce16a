// Interleaved measurement rounds shared by the benchmarks.
//
// A comparison on a shared machine is only as good as the conditions both sides ran in, so
// every side is measured in every round, one after the other (baseline, subject, ...,
// baseline, subject, ...), with the same timing method. Each round gives one sample per
// side; the report is the median and the range (lowest, highest) of the samples, and for a
// ratio the median and range of the per-round ratios, each taken from samples of the same
// round.
//
// Usage:
//   bench::Rounds r(opts.rounds);
//   int base = r.add("memcpy", [&] { return bench::ns_per_call(opts.seconds, copy); });
//   int enc = r.add("encode", [&] { return bench::ns_per_call(opts.seconds, encode); });
//   r.run();
//   r.print_ratio(enc, base);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Median and range of a set of samples.
struct Summary {
  double median = 0, lo = 0, hi = 0;
};

inline Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.lo = v.front();
  s.hi = v.back();
  return s;
}

// Nanoseconds per call of `fn`, called in batches until at least `seconds` have passed.
// The batch doubles until one batch takes a millisecond, so the clock is read rarely.
template <class F>
double ns_per_call(double seconds, F&& fn) {
  for (int i = 0; i < 4; ++i) fn();  // warm the caches and the branch predictors
  std::uint64_t calls = 0, batch = 1;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    const auto b0 = Clock::now();
    for (std::uint64_t i = 0; i < batch; ++i) fn();
    calls += batch;
    now = Clock::now();
    if (now - b0 < std::chrono::milliseconds(1) && batch < (std::uint64_t{1} << 30)) batch *= 2;
  } while (now < until);
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

// Command-line options every benchmark takes: --rounds N (at least 5) and --seconds S
// (time per sample; 0 where a sample is a fixed amount of work). Unknown arguments are left
// in `rest`.
struct Options {
  int rounds = 7;
  double seconds = 0.2;
  std::vector<std::string> rest;
};

inline Options parse_options(int argc, char** argv, Options defaults = {}) {
  Options o = defaults;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(5, std::atoi(argv[++i]));
    } else if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::max(0.001, std::atof(argv[++i]));
    } else if (a == "--help" || a == "-h") {
      std::printf("options: --rounds N (>= 5, default %d)  --seconds S per sample (default %g)\n",
                  defaults.rounds, defaults.seconds);
      std::exit(0);
    } else {
      o.rest.push_back(a);
    }
  }
  return o;
}

// Prints the machine's load, so that a reader can judge the conditions of the run.
inline void print_conditions(const Options& o) {
  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("%d rounds, ", o.rounds);
  if (o.seconds > 0) std::printf("%.3g s per sample, ", o.seconds);
  std::printf("%u hardware threads, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(),
              load[0], load[1], load[2]);
}

// Sides measured in interleaved rounds: run() calls every side's sample function once per
// round, in the order they were added.
class Rounds {
 public:
  explicit Rounds(int rounds) : rounds_(std::max(5, rounds)) {}

  // Adds a side; `sample` returns one measurement (a time or a rate). Returns its index.
  int add(std::string name, std::function<double()> sample, std::string unit = "ns") {
    sides_.push_back({std::move(name), std::move(unit), std::move(sample), {}});
    return static_cast<int>(sides_.size()) - 1;
  }

  void run() {
    for (int r = 0; r < rounds_; ++r) {
      for (auto& s : sides_) s.samples.push_back(s.sample());
    }
  }

  const std::vector<double>& samples(int i) const { return sides_[i].samples; }
  Summary of(int i) const { return summarize(sides_[i].samples); }

  // Per-round ratios samples(num)[r] / (scale * samples(den)[r]).
  Summary ratio(int num, int den, double scale = 1.0) const {
    std::vector<double> v;
    const auto& a = sides_[num].samples;
    const auto& b = sides_[den].samples;
    for (std::size_t r = 0; r < a.size() && r < b.size(); ++r) v.push_back(a[r] / (scale * b[r]));
    return summarize(v);
  }

  // "name  median [lo, hi] unit" for every side.
  void print_sides() const {
    for (const auto& s : sides_) {
      Summary m = summarize(s.samples);
      std::printf("  %-36s %12.4g  [%.4g, %.4g] %s\n", s.name.c_str(), m.median, m.lo, m.hi,
                  s.unit.c_str());
    }
  }
  // "num / den  median [lo, hi]" over the per-round ratios.
  void print_ratio(int num, int den, const char* note = "") const {
    Summary m = ratio(num, den);
    std::string label = sides_[num].name + " / " + sides_[den].name;
    std::printf("  %-48s %8.3f  [%.3f, %.3f] %s\n", label.c_str(), m.median, m.lo, m.hi, note);
  }

 private:
  struct Side {
    std::string name, unit;
    std::function<double()> sample;
    std::vector<double> samples;
  };
  int rounds_;
  std::vector<Side> sides_;
};

}  // namespace bench
