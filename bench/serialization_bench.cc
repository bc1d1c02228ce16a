// Speed of the engine's encodings, each beside two references measured in the same
// interleaved rounds with the same timing loop:
//   - memcpy of the encoded bytes (in cache), the speed of moving the bytes at all;
//   - for nodes, an allocation-free validating walk of the encoded bytes: every field and
//     every entry's length read and checked against the input, nothing built. Each entry's
//     position depends on the previous entry's length, so no decoder and no encoder of this
//     format can do much better than this walk: it is the format's limit.
// Goal: node encode and decode within 1.5 times the walk.
//
// Usage: serialization_bench [--rounds N] [--seconds S] [--node 0|1|2]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "engine/src/prefix.h"
#include "engine/src/serialization.h"

namespace {

// ---- the format's limit: a validating walk (with the engine's varint reader) ----

[[gnu::always_inline]] inline bool walk_string(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t len;
  if (!vosk::varint_read_bounded(p, end, len) || len > static_cast<std::uint64_t>(end - p)) return false;
  p += len;
  return true;
}

// Walks one encoded node; returns the number of bytes it takes, 0 when it is malformed.
[[gnu::noinline]] std::size_t walk_node(const std::uint8_t* begin, std::size_t size) {
  const std::uint8_t* p = begin;
  const std::uint8_t* end = begin + size;
  std::uint64_t v, n;
  if (!vosk::varint_read_bounded(p, end, v) || !vosk::varint_read_bounded(p, end, v) || end - p < 2) return 0;
  p += 2;
  if (!walk_string(p, end) || !walk_string(p, end) || p == end) return 0;
  std::uint8_t kind = *p++;
  if (kind > 1 || !vosk::varint_read_bounded(p, end, n)) return 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!walk_string(p, end)) return 0;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (kind == 0 ? !walk_string(p, end) : !vosk::varint_read_bounded(p, end, v)) return 0;
  }
  return static_cast<std::size_t>(p - begin);
}

// ---- inputs ----

// Node shapes: 0 = leaf of 16 short index-style keys with 12-byte values (32 inline entries),
// 1 = leaf of 16 keys with 400-byte values (values in shared buffers), 2 = index node with
// 256 separators.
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

const char* shape_name(int shape) {
  switch (shape) {
    case 0: return "leaf, 16 short keys + 16 short values (32 inline entries)";
    case 1: return "leaf, 16 short keys + 16 values of 400 bytes";
    default: return "index, 256 separators";
  }
}

std::vector<std::uint64_t> varint_values(std::size_t n, int max_shift) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> v(n);
  for (auto& x : v) x = rng() >> (64 - static_cast<int>(rng() % max_shift) - 1);
  return v;
}

// memcpy of `len` bytes between two buffers that stay in cache.
struct Copy {
  explicit Copy(std::size_t len) : src(len, 0x5a), dst(len) {}
  void operator()() {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  std::vector<std::uint8_t> src, dst;
};

void node_rounds(const bench::Options& opts, int shape) {
  const vosk::Node node = make_node(shape);
  const std::vector<std::uint8_t> bytes = vosk::serialize(node);
  if (walk_node(bytes.data(), bytes.size()) != bytes.size()) std::abort();
  {
    std::vector<std::uint8_t> one;
    std::size_t n = vosk::serialize_node(node, one);
    if (n != bytes.size() || std::memcmp(one.data(), bytes.data(), n) != 0) std::abort();
  }
  std::vector<std::uint8_t> out(bytes.size());
  Copy copy(bytes.size());
  const double s = opts.seconds;

  bench::Rounds r(opts.rounds);
  int mem = r.add("memcpy", [&] { return bench::ns_per_call(s, copy); });
  int walk = r.add("walk", [&] {
    return bench::ns_per_call(s, [&] {
      benchmark::DoNotOptimize(bytes.data());
      benchmark::DoNotOptimize(walk_node(bytes.data(), bytes.size()));
    });
  });
  int enc = r.add("encode: size, then write", [&] {
    return bench::ns_per_call(s, [&] {
      vosk::WriteCursor cur(out.data(), static_cast<std::size_t>(vosk::serialized_size(node)));
      vosk::serialize_into(node, cur);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    });
  });
  std::vector<std::uint8_t> scratch;
  int enc1 = r.add("encode: one pass (serialize_node)", [&] {
    return bench::ns_per_call(s, [&] {
      benchmark::DoNotOptimize(vosk::serialize_node(node, scratch));
      benchmark::DoNotOptimize(scratch.data());
      benchmark::ClobberMemory();
    });
  });
  int view = r.add("decode: NodeView::parse", [&] {
    return bench::ns_per_call(s, [&] {
      benchmark::DoNotOptimize(bytes.data());
      auto v = vosk::NodeView::parse(vosk::Bytes(bytes));
      benchmark::DoNotOptimize(v);
    });
  });
  int view_read = r.add("NodeView::parse + read every entry", [&] {
    return bench::ns_per_call(s, [&] {
      benchmark::DoNotOptimize(bytes.data());
      auto v = vosk::NodeView::parse(vosk::Bytes(bytes));
      std::size_t sum = 0;
      for (vosk::Bytes k : v->keys()) sum += k.size();
      if (v->is_leaf()) {
        for (vosk::Bytes x : v->values()) sum += x.size();
      } else {
        for (vosk::PageId c : v->children()) sum += c;
      }
      benchmark::DoNotOptimize(sum);
    });
  });
  int dec = r.add("decode: deserialize<Node>", [&] {
    return bench::ns_per_call(s, [&] {
      auto back = vosk::deserialize<vosk::Node>(vosk::Bytes(bytes));
      benchmark::DoNotOptimize(back);
    });
  });
  r.run();
  std::printf("node: %s, %zu bytes; ns per node, median [range]\n", shape_name(shape), bytes.size());
  std::printf("  (walk: validating walk of the bytes, the format's limit)\n");
  r.print_sides();
  std::printf("  time ratios (per round; goal for encode and decode: <= 1.5 x the walk):\n");
  r.print_ratio(enc, walk);
  r.print_ratio(enc1, walk);
  r.print_ratio(view, walk);
  r.print_ratio(view_read, walk);
  r.print_ratio(dec, walk);
  r.print_ratio(mem, walk, "(the walk's speed as a fraction of memcpy)");
  std::printf("\n");
}

void varint_rounds(const bench::Options& opts, int max_shift) {
  auto values = varint_values(4096, max_shift);
  std::size_t total = 0;
  for (auto v : values) total += vosk::varint_size(v);
  std::vector<std::uint8_t> buf(total);
  {
    vosk::WriteCursor out(buf.data(), buf.size());
    for (auto v : values) vosk::varint_write(out, v);
  }
  std::vector<std::uint8_t> scratch(total);
  Copy copy(total);
  const double s = opts.seconds;
  bench::Rounds r(opts.rounds);
  int mem = r.add("memcpy", [&] { return bench::ns_per_call(s, copy); });
  int enc = r.add("varint_write", [&] {
    return bench::ns_per_call(s, [&] {
      vosk::WriteCursor out(scratch.data(), scratch.size());
      for (auto v : values) vosk::varint_write(out, v);
      benchmark::DoNotOptimize(scratch.data());
      benchmark::ClobberMemory();
    });
  });
  int dec = r.add("varint_read", [&] {
    return bench::ns_per_call(s, [&] {
      vosk::ReadCursor in{vosk::Bytes(buf)};
      std::uint64_t sum = 0;
      while (!in.empty()) sum += *vosk::varint_read(in);
      benchmark::DoNotOptimize(sum);
    });
  });
  r.run();
  std::printf("varints: 4096 values below 2^%d, %zu bytes; ns per 4096, median [range]\n", max_shift,
              total);
  r.print_sides();
  std::printf("  time ratios (per round):\n");
  r.print_ratio(enc, mem);
  r.print_ratio(dec, mem);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts = bench::parse_options(argc, argv, {7, 0.1, {}});
  bench::print_conditions(opts);
  std::printf("\n");
  // --node K: only node shape K (0, 1 or 2), no varints.
  int only = -1;
  for (std::size_t i = 0; i + 1 < opts.rest.size(); ++i) {
    if (opts.rest[i] == "--node") only = std::atoi(opts.rest[i + 1].c_str());
  }
  for (int shape : {0, 1, 2}) {
    if (only < 0 || only == shape) node_rounds(opts, shape);
  }
  if (only >= 0) return 0;
  for (int shift : {8, 24, 64}) varint_rounds(opts, shift);
  return 0;
}
