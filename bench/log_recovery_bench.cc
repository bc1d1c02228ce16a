// The recovery walk over a warm `db` file: the header scan on the io pool, the tail-tear
// check and the bounded iterator drained (the log is walked twice, as at start-up), against
// the least any walk must do: read every segment whole once and checksum every byte.
//
// Rounds alternate baseline and subject (at least 5 of each); it prints the median and the
// range of each, and of the per-round subject/baseline ratio.
//
//   log_recovery_bench [segments (default 64)] [body bytes per message (default 200)] [rounds (default 7)]
//                      [--rounds N]
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "engine/src/config.h"
#include "engine/src/crc32.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/iterator.h"
#include "tests/support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::uint64_t kSeg = 512 * 1024;

struct Built {
  std::vector<std::uint8_t> bytes;
  std::uint64_t messages = 0;
};

// Full segments of page messages, each closed by its Cap, the last one left open.
Built build_log(std::uint64_t segments, std::size_t body_len) {
  Built b;
  b.bytes.assign(segments * kSeg, 0);
  std::vector<std::uint8_t> body(body_len);
  for (std::size_t i = 0; i < body_len; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  for (std::uint64_t s = 0; s < segments; ++s) {
    const auto lsn = static_cast<vosk::Lsn>(s * kSeg);
    auto header = vosk::SegmentHeader::encode(lsn, s == 0 ? -1 : lsn - 1);
    std::memcpy(b.bytes.data() + s * kSeg, header.data(), header.size());
    std::uint64_t pos = vosk::SEG_HEADER_LEN;
    for (std::uint64_t pid = 2;; ++pid) {
      auto msg = vosk::encode_message(vosk::MessageKind::InlineNode, vosk::SegmentNumber{s}, pid, body);
      if (pos + msg.size() + vosk::MINIMUM_SEGMENT_TAIL > kSeg) break;
      std::memcpy(b.bytes.data() + s * kSeg + pos, msg.data(), msg.size());
      pos += msg.size();
      ++b.messages;
    }
    if (s + 1 < segments) {
      vosk::write_segment_tail(std::span(b.bytes).subspan(s * kSeg + pos, kSeg - pos), vosk::SegmentNumber{s});
    } else {
      b.bytes.resize(s * kSeg + pos);
    }
  }
  return b;
}

double baseline(const vosk::File& file, std::uint64_t len) {
  auto start = clock_type::now();
  std::vector<std::uint8_t> buf(kSeg);
  std::uint32_t crc = 0;
  for (std::uint64_t off = 0; off < len; off += kSeg) {
    auto n = file.pread_exact_or_eof(buf, off);
    if (!n) std::abort();
    crc ^= vosk::crc32(std::span(buf).first(*n));
  }
  if (crc == 0x12345678) std::puts("");
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double subject(const vosk::RunningConfig& config, std::uint64_t want_items) {
  auto start = clock_type::now();
  auto scanned = vosk::scan_segment_headers(0, config);
  if (!scanned) std::abort();
  const vosk::Lsn proven = vosk::proven_stable_lsn(std::nullopt, *scanned);
  auto end = vosk::clean_tail_tears(scanned->max_header_stable_lsn, scanned->ordering, config, proven);
  if (!end) std::abort();
  vosk::LogIter it = vosk::segment_iter_from(0, scanned->ordering, *end, config, proven);
  std::uint64_t items = 0;
  while (it.next()) ++items;
  double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  if (items != want_items) {
    std::fprintf(stderr, "walked %llu items, expected %llu\n", static_cast<unsigned long long>(items),
                 static_cast<unsigned long long>(want_items));
    std::abort();
  }
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts = bench::parse_options(argc, argv, {7, 0, {}});
  const auto& pos = opts.rest;
  const std::uint64_t segments = pos.size() > 0 ? std::strtoull(pos[0].c_str(), nullptr, 10) : 64;
  const std::size_t body_len = pos.size() > 1 ? std::strtoull(pos[1].c_str(), nullptr, 10) : 200;
  if (pos.size() > 2) opts.rounds = std::max(5, std::atoi(pos[2].c_str()));

  const std::filesystem::path dir = narvo::test::make_temp_dir("vosk-recovery-bench");
  int status = 0;
  {
    Built log = build_log(segments, body_len);
    auto file = vosk::File::open(vosk::FileIo::real(), dir / "db", O_RDWR | O_CREAT, 0644);
    if (!file || !file->pwrite_all(log.bytes, 0)) return 1;
    std::filesystem::create_directories(dir / "blobs");
    vosk::Config c;
    c.path(dir).segment_size(kSeg);
    vosk::RunningConfig config(c, vosk::Arc<vosk::File>::make(std::move(*file)));
    const double mb = static_cast<double>(log.bytes.size()) / 1e6;

    std::printf("db: %llu segments of %llu bytes, %.1f MB, %llu messages of %zu body bytes\n",
                static_cast<unsigned long long>(segments), static_cast<unsigned long long>(kSeg), mb,
                static_cast<unsigned long long>(log.messages), body_len);
    // Warm the page cache and the io pool once.
    baseline(*config.file(), log.bytes.size());
    subject(config, log.messages);

    bench::print_conditions(opts);
    bench::Rounds r(opts.rounds);
    const int base = r.add("baseline: read + crc once", [&] { return baseline(*config.file(), log.bytes.size()) * 1e3; }, "ms");
    const int rec = r.add("recovery: scan + two walks", [&] { return subject(config, log.messages) * 1e3; }, "ms");
    r.run();
    std::printf("ms per walk of the whole log, median [range]\n");
    r.print_sides();
    std::printf("  MB/s of the medians: baseline %.0f, recovery %.0f\n", mb / (r.of(base).median / 1e3),
                mb / (r.of(rec).median / 1e3));
    r.print_ratio(rec, base);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
