// CRC-32 throughput: the engine's checksum (vosk::crc32), libdeflate's libdeflate_crc32 and
// zlib's crc32_z, each over the same bytes, beside memcpy of those bytes, in interleaved
// rounds (memcpy, engine, libdeflate, zlib, memcpy, ...). Before timing it checks that the
// three give the same checksum for every length from 0 to 4 KiB at every alignment, for
// larger lengths, and when continued over split input.
//
// Usage: crc_bench [--rounds N] [--seconds S]
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/rounds.h"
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

std::uint32_t zlib_crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(crc, p, n));
}
std::uint32_t deflate_crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return ::libdeflate_crc32(crc, p, n);
}

// Number of inputs on which the three checksums differ.
int check_identical() {
  auto buf = input((1 << 20) + 64);
  int bad = 0;
  auto same = [&](const std::uint8_t* p, std::size_t n) {
    std::uint32_t z = zlib_crc(0, p, n), d = deflate_crc(0, p, n);
    std::uint32_t e = vosk::crc32({p, n});
    if (z != d || z != e) {
      if (bad++ < 5) std::printf("MISMATCH len %zu: zlib %08x libdeflate %08x engine %08x\n", n, z, d, e);
    }
  };
  for (std::size_t off = 0; off < 16; ++off) {
    for (std::size_t n = 0; n <= 4096; ++n) same(buf.data() + off, n);
  }
  for (std::size_t n : {65535u, 65536u, 524288u, 1048576u}) same(buf.data() + 3, n);
  // Continued over split input.
  for (std::size_t cut : {0u, 1u, 7u, 100u, 4096u}) {
    std::uint32_t whole = zlib_crc(0, buf.data(), 8192);
    std::uint32_t d = deflate_crc(deflate_crc(0, buf.data(), cut), buf.data() + cut, 8192 - cut);
    std::uint32_t e = vosk::crc32_update(vosk::crc32({buf.data(), cut}), {buf.data() + cut, 8192 - cut});
    if (d != whole || e != whole) {
      ++bad;
      std::printf("MISMATCH continued at %zu\n", cut);
    }
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts = bench::parse_options(argc, argv, {7, 0.1, {}});
  bench::print_conditions(opts);
  int bad = check_identical();
  std::printf("identical checksums over 65k+ inputs: %s\n\n", bad == 0 ? "yes" : "NO");

  // Sizes: a message header, a page fragment, an io buffer / segment, the largest segment.
  for (std::size_t n : {std::size_t{32}, std::size_t{4096}, std::size_t{512} << 10, std::size_t{16} << 20}) {
    auto src = input(n);
    std::vector<std::uint8_t> dst(n);
    const std::uint8_t* p = src.data();
    bench::Rounds r(opts.rounds);
    int copy = r.add("memcpy", [&] {
      return bench::ns_per_call(opts.seconds, [&] {
        benchmark::DoNotOptimize(p);
        std::memcpy(dst.data(), p, n);
        benchmark::ClobberMemory();
      });
    });
    int engine = r.add("vosk::crc32", [&] {
      return bench::ns_per_call(opts.seconds, [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(vosk::crc32({p, n}));
      });
    });
    int deflate = r.add("libdeflate_crc32", [&] {
      return bench::ns_per_call(opts.seconds, [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(deflate_crc(0, p, n));
      });
    });
    int zlib = r.add("zlib crc32_z", [&] {
      return bench::ns_per_call(opts.seconds, [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(zlib_crc(0, p, n));
      });
    });
    r.run();
    std::printf("%zu bytes: ns per call, median [range]\n", n);
    r.print_sides();
    auto gbs = [&](int i) { return static_cast<double>(n) / r.of(i).median; };
    std::printf("  median GB/s: memcpy %.2f, engine %.2f, libdeflate %.2f, zlib %.2f\n", gbs(copy),
                gbs(engine), gbs(deflate), gbs(zlib));
    std::printf("  time ratios (per round):\n");
    r.print_ratio(deflate, zlib, "(< 1: libdeflate faster)");
    r.print_ratio(engine, zlib);
    r.print_ratio(engine, copy);
    std::printf("\n");
  }
  std::printf("zlib %s\n", zlibVersion());
  return bad == 0 ? 0 : 1;
}
