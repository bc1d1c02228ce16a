#include "engine/src/stats.h"

#include <cstdlib>
#include <new>

#include "engine/src/lazy.h"

namespace vosk {
namespace {

std::atomic<std::uint64_t>* zeroed_buckets() {
  static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  void* mem = std::calloc(EngineStats::kBuckets, sizeof(std::uint64_t));
  if (mem == nullptr) throw std::bad_alloc();  // out of memory ends the process
  // A lock-free atomic of u64 is a u64 in memory; zero bytes are the value 0.
  return static_cast<std::atomic<std::uint64_t>*>(mem);
}

EngineStats* build() { return new EngineStats(); }

constinit Lazy<EngineStats> g_stats{&build};

}  // namespace

EngineStats::Histogram::Histogram() : buckets(zeroed_buckets(), &std::free) {}

EngineStats& EngineStats::get() { return g_stats.get(); }

}  // namespace vosk
