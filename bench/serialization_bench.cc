// Throughput of the engine's encodings beside a memcpy of the same bytes.
//
// Every benchmark reports bytes_per_second for its own work and `vs_memcpy`: the speed of
// the operation as a fraction of copying the same number of bytes with memcpy, measured in
// the same run (1.0 = as fast as memcpy). The goal for node encode and decode is >= 0.30.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/src/prefix.h"
#include "engine/src/serialization.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per memcpy of `len` bytes (from and to buffers that stay in cache).
double memcpy_ns(std::size_t len) {
  std::vector<std::uint8_t> src(len, 0x5a);
  std::vector<std::uint8_t> dst(len);
  constexpr int kRounds = 20000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), len);
    benchmark::ClobberMemory();
  }
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / kRounds;
}

void report(benchmark::State& state, std::size_t bytes_per_iter, Clock::duration spent) {
  double op_ns = std::chrono::duration<double, std::nano>(spent).count() /
                 static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iter));
  state.counters["vs_memcpy"] = memcpy_ns(bytes_per_iter) / op_ns;
  state.counters["bytes"] = static_cast<double>(bytes_per_iter);
}

std::vector<std::uint64_t> varint_values(std::size_t n, int max_shift) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> v(n);
  for (auto& x : v) x = rng() >> (64 - static_cast<int>(rng() % max_shift) - 1);
  return v;
}

void BM_VarintEncode(benchmark::State& state) {
  auto values = varint_values(4096, static_cast<int>(state.range(0)));
  std::size_t total = 0;
  for (auto v : values) total += vosk::varint_size(v);
  std::vector<std::uint8_t> buf(total);
  auto start = Clock::now();
  for (auto _ : state) {
    vosk::WriteCursor out(buf.data(), buf.size());
    for (auto v : values) vosk::varint_write(out, v);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  report(state, total, Clock::now() - start);
}

void BM_VarintDecode(benchmark::State& state) {
  auto values = varint_values(4096, static_cast<int>(state.range(0)));
  std::size_t total = 0;
  for (auto v : values) total += vosk::varint_size(v);
  std::vector<std::uint8_t> buf(total);
  vosk::WriteCursor out(buf.data(), buf.size());
  for (auto v : values) vosk::varint_write(out, v);
  auto start = Clock::now();
  for (auto _ : state) {
    vosk::ReadCursor in{vosk::Bytes(buf)};
    std::uint64_t sum = 0;
    while (!in.empty()) sum += *vosk::varint_read(in);
    benchmark::DoNotOptimize(sum);
  }
  report(state, total, Clock::now() - start);
}

// Node shapes: 0 = leaf of 16 short index-style keys with short values (all inline),
// 1 = leaf of 16 keys with 400-byte values (values shared buffers), 2 = index node with 256
// separators.
vosk::Node make_node(int shape) {
  vosk::Node node;
  node.lo = vosk::IVec("file:/home/a");
  node.hi = vosk::IVec("file:/home/z");
  node.prefix_len = vosk::prefix_len_for_bounds(node.lo, node.hi);
  std::size_t n = shape == 2 ? 256 : 16;
  std::vector<vosk::IVec> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.emplace_back(fmt::format("{:c}docs/{:08}.txt", static_cast<char>('a' + i * 25 / n), i));
  }
  if (shape == 2) {
    vosk::Index idx;
    idx.keys = std::move(keys);
    for (std::size_t i = 0; i < n; ++i) idx.pointers.push_back(1000 + i * 37);
    node.data = std::move(idx);
  } else {
    vosk::Leaf leaf;
    leaf.keys = std::move(keys);
    for (std::size_t i = 0; i < n; ++i) {
      leaf.values.emplace_back(std::string(shape == 0 ? 12 : 400, static_cast<char>('0' + i % 10)));
    }
    node.data = std::move(leaf);
  }
  return node;
}

void BM_NodeEncode(benchmark::State& state) {
  auto node = make_node(static_cast<int>(state.range(0)));
  std::size_t size = vosk::serialized_size(node);
  std::vector<std::uint8_t> buf(size);
  auto start = Clock::now();
  for (auto _ : state) {
    vosk::WriteCursor out(buf.data(), vosk::serialized_size(node));
    vosk::serialize_into(node, out);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  report(state, size, Clock::now() - start);
}

void BM_NodeDecode(benchmark::State& state) {
  auto bytes = vosk::serialize(make_node(static_cast<int>(state.range(0))));
  auto start = Clock::now();
  for (auto _ : state) {
    auto node = vosk::deserialize<vosk::Node>(vosk::Bytes(bytes));
    benchmark::DoNotOptimize(node);
  }
  report(state, bytes.size(), Clock::now() - start);
}

void BM_Memcpy(benchmark::State& state) {
  auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(len, 1), dst(len);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

}  // namespace

BENCHMARK(BM_VarintEncode)->Arg(8)->Arg(24)->Arg(64);
BENCHMARK(BM_VarintDecode)->Arg(8)->Arg(24)->Arg(64);
BENCHMARK(BM_NodeEncode)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_NodeDecode)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(8192);

BENCHMARK_MAIN();
