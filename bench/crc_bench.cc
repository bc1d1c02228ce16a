// CRC-32 throughput of the engine's checksum (vosk::crc32, one zlib crc32_z call over the
// whole slice) beside memcpy of the same bytes, and beside feeding zlib one byte at a time
// (what a checksum loop over single bytes would cost). After the benchmarks it prints the
// crc/memcpy throughput ratio for each size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/src/crc32.h"

namespace {

std::vector<std::uint8_t> input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

void BM_Crc32(benchmark::State& state) {
  auto buf = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vosk::crc32(buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  auto src = input(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32ByteAtATime(benchmark::State& state) {
  auto buf = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    uLong crc = 0;
    for (auto b : buf) crc = ::crc32_z(crc, &b, 1);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Sizes: a message header, a page fragment, an io buffer / segment, the largest segment.
BENCHMARK(BM_Crc32)->Arg(32)->Arg(4096)->Arg(512 << 10)->Arg(16 << 20);
BENCHMARK(BM_Memcpy)->Arg(32)->Arg(4096)->Arg(512 << 10)->Arg(16 << 20);
BENCHMARK(BM_Crc32ByteAtATime)->Arg(4096)->Arg(512 << 10);

// Bytes per second of `fn` over `n` bytes, timed for about 0.2 s.
template <class F>
double throughput(std::size_t n, F fn) {
  using clock = std::chrono::steady_clock;
  std::uint64_t rounds = 0;
  auto start = clock::now();
  auto end = start + std::chrono::milliseconds(200);
  while (clock::now() < end) {
    for (int i = 0; i < 16; ++i) fn();
    rounds += 16;
  }
  double secs = std::chrono::duration<double>(clock::now() - start).count();
  return static_cast<double>(rounds) * static_cast<double>(n) / secs;
}

void print_ratios() {
  std::printf("\n%-12s %14s %14s %10s\n", "bytes", "crc32 MB/s", "memcpy MB/s", "crc/memcpy");
  for (std::size_t n : {std::size_t{4096}, std::size_t{512} << 10, std::size_t{16} << 20}) {
    auto src = input(n);
    std::vector<std::uint8_t> dst(n);
    double crc = throughput(n, [&] { benchmark::DoNotOptimize(vosk::crc32(src)); });
    double copy = throughput(n, [&] {
      std::memcpy(dst.data(), src.data(), n);
      benchmark::ClobberMemory();
    });
    std::printf("%-12zu %14.0f %14.0f %10.3f\n", n, crc / 1e6, copy / 1e6, crc / copy);
  }
  std::printf("zlib %s\n", zlibVersion());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
