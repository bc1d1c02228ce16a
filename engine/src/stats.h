// EngineStats: the engine's process-wide statistics record.
//
// The engine calls `EngineStats::get` at its points of measurement (page reads, installs,
// tree descents, log reservations and writes, recovery, opening, ...). Nothing is recorded
// into the record and nothing reads it: each call only makes sure the record exists, so
// the first call of the process allocates it (nine padded counters and 41 histograms of
// 65,536 zero-filled buckets, about 20.5 MiB of address space, faulted in only if touched)
// and every later call returns the same record. The record is never freed.
//
// Threads: `get` may be called from any thread (see Lazy).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vosk {

class alignas(128) EngineStats {
 public:
  static constexpr std::size_t kCounters = 9;
  static constexpr std::size_t kHistograms = 41;
  static constexpr std::size_t kBuckets = 65536;

  // A counter alone on its own 128-byte line, so that counting threads never share a line.
  struct alignas(128) Counter {
    std::atomic<std::uint64_t> value{0};
  };

  struct Histogram {
    Histogram();
    // kBuckets zero-filled buckets (from calloc, so untouched pages cost no memory).
    std::unique_ptr<std::atomic<std::uint64_t>[], void (*)(void*)> buckets;
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};
  };

  EngineStats() = default;
  EngineStats(const EngineStats&) = delete;
  EngineStats& operator=(const EngineStats&) = delete;

  // The record of the process, built on first use.
  static EngineStats& get();

  Counter counters[kCounters];
  Histogram histograms[kHistograms];
};

}  // namespace vosk
