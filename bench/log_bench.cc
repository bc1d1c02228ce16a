// The log writer under load, in interleaved rounds (default 5; the first argument sets
// another count), each figure printed as the median and the range over the rounds:
//
//   reserve    claims per second (reserve, fill, complete; no flush, no accounting) on a temporary database
//              from 1, 2, 4 and 8 threads for 32 B, 256 B and 4 KiB messages; the io buffers
//              are written out (without syncs) as they fill.
//   commit     group commit on a database in TMPDIR: every thread reserves, completes and
//              flushes one message at a time and waits for it to be durable. Durable
//              messages per second, flushes per second and fdatasync calls per second, beside
//              the limit: one thread appending the same bytes with pwrite + fdatasync.
//   blob       the same group commit with 8 threads, where one of them writes a 64 KiB blob
//              file for each of its messages, against 8 plain writers: what the blob costs
//              the other writers of the same io buffer, with write_blob (synced with its
//              directory while the reservation is held) and with Reservation::write_blob
//              (synced after the writer left the window, before the window counts stable).
//
//   cas        the ceilings of any claim path on one shared header word, in the same rounds as
//              "reserve": a compare-and-swap loop on one 64-bit word from 1 and 8 threads, alone,
//              paired with the atomic subtraction of a writer's exit, and with a claim's own
//              work between the two (see cas_ceiling).
//
// A third argument restricts "reserve" to the message sizes it lists ("32" or "32,4096").
// Each round runs every measurement once, in a fixed order, on a fresh database.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/rounds.h"
#include "engine/src/config.h"
#include "engine/src/crc32.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/logger.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vosk;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_datasyncs{0};

// The file layer of every file of the benchmark: the real calls, with the data syncs counted.
struct CountingIo : FileIo {
  int fdatasync(int fd) override {
    g_datasyncs.fetch_add(1, std::memory_order_relaxed);
    return FileIo::fdatasync(fd);
  }
  int fsync(int fd) override {
    g_datasyncs.fetch_add(1, std::memory_order_relaxed);
    return FileIo::fsync(fd);
  }
};
const std::shared_ptr<FileIo> g_io = std::make_shared<CountingIo>();

struct BenchDb {
  std::filesystem::path dir;
  std::optional<RunningConfig> config;
  std::optional<Log> log;

  BenchDb(const std::filesystem::path& root, bool temporary, std::uint64_t segment_size = 512 * 1024) {
    static int n = 0;
    dir = root / ("db" + std::to_string(n++));
    std::filesystem::create_directories(dir / "blobs");
    Config c;
    c.path(dir).segment_size(segment_size).temporary(temporary).file_io(g_io);
    auto f = File::open(g_io, dir / "db", O_RDWR | O_CREAT, 0644);
    if (!f) std::abort();
    config.emplace(c, Arc<File>::make(std::move(*f)));
    auto queue = Arc<SegmentCleanQueue>::make();
    auto l = Log::start(*config, std::make_unique<SegmentAccountant>(*config, queue), queue, RecoveredLogPosition{});
    if (!l) std::abort();
    log.emplace(std::move(*l));
  }
  ~BenchDb() {
    log.reset();
    config.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One message of `len` bytes in the log (header included) for `pid`. With `account`, it is
// accounted to its segment as the page cache accounts a new page fragment, so that segments
// hold live pages and are neither freed nor truncated under the benchmark; without, the
// accountant frees each segment once it is durable and the file's tail is cut off.
bool put(Log& log, PageId pid, std::size_t len, bool account = true) {
  auto guard = epoch::pin();
  auto r = log.reserve(pid, MessageKind::InlineNode, len - 8, guard);
  if (!r) return false;
  std::fill(r->body().begin(), r->body().end(), static_cast<std::uint8_t>(pid));
  if (account) log.iobufs->defer_mark_link(pid, CacheInfo{1, r->lsn(), r->pointer(), len}, guard);
  return static_cast<bool>(r->complete());
}

// Runs `body(thread, stop)` on `threads` threads for about `seconds`; returns the sum of
// what the bodies returned (operations) and the elapsed seconds.
std::pair<std::uint64_t, double> run_threads(unsigned threads, double seconds,
                                             const std::function<std::uint64_t(unsigned, std::atomic<bool>&)>& body) {
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> counts(threads);
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&, t] { counts[t] = body(t, stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  return {total, elapsed};
}

// The ceilings of a claim path on one shared header word: operations per second of a
// compare-and-swap loop on one 64-bit word from `threads` threads.
//   Bare      the swap alone.
//   Exit      every swap followed at once by the atomic subtraction of a writer's exit.
//   Fill      between the two, what a claim does on its own: 32 bytes written into memory of
//             this thread and their crc taken.
//   Shared    the same, but the 32 bytes written where the swap placed them in one shared
//             buffer, as messages lie side by side in an io buffer.
enum class Ceiling { Bare, Exit, Fill, Shared };

double cas_ceiling(unsigned threads, Ceiling mode) {
  struct alignas(128) Word {
    std::atomic<std::uint64_t> v{0};
  };
  static Word word;
  constexpr std::size_t kShared = 4u << 20;
  static std::vector<std::uint8_t> shared(kShared + 64);
  constexpr std::uint64_t kWriterOne = std::uint64_t{1} << 24;
  auto [ops, secs] = run_threads(threads, 0.25, [&](unsigned t, std::atomic<bool>& stop) {
    alignas(64) std::uint8_t own[64] = {};
    std::uint64_t n = 0;
    std::uint32_t sum = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint64_t h = word.v.load();
      while (!word.v.compare_exchange_weak(h, h + 32 + kWriterOne)) {
      }
      if (mode == Ceiling::Fill || mode == Ceiling::Shared) {
        std::uint8_t* at = mode == Ceiling::Fill ? own : shared.data() + (h & (kShared - 1) & ~std::uint64_t{31});
        std::memset(at + 4, static_cast<int>(t + n), 28);
        const std::uint32_t crc = crc32(std::span<const std::uint8_t>(at + 4, 28));
        std::memcpy(at, &crc, 4);
        sum += crc;
      }
      if (mode != Ceiling::Bare) word.v.fetch_sub(kWriterOne);
      ++n;
    }
    return n + (sum == 1 ? 1 : 0);  // keeps the crc from being optimised away
  });
  return static_cast<double>(ops) / secs;
}

std::string fmt_rate(const std::vector<double>& v) {
  const bench::Summary m = bench::summarize(v);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%11.0f /s  [%9.0f .. %9.0f]", m.median, m.lo, m.hi);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A second argument runs only the sections whose names it contains ("reserve,commit").
  const std::string only = argc > 2 ? argv[2] : "reserve,cas,commit,blob";
  auto wanted = [&](const char* section) { return only.find(section) != std::string::npos; };
  const auto root = narvo::test::make_temp_dir("vosk-log-bench");
  auto print_load = [&root](const char* when) {
    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
      std::fclose(f);
    }
    std::printf("load average %s: %.2f %.2f %.2f (%u hardware threads); database in %s\n", when, load[0], load[1],
                load[2], std::thread::hardware_concurrency(), root.parent_path().c_str());
  };
  print_load("before");

  std::vector<std::size_t> sizes = {32, 256, 4096};
  if (argc > 3) {
    sizes.clear();
    for (const char* p = argv[3]; *p != '\0';) {
      char* end = nullptr;
      sizes.push_back(std::strtoul(p, &end, 10));
      if (sizes.back() < 16 || end == p) std::abort();
      p = *end == ',' ? end + 1 : end;
    }
  }
  const std::vector<unsigned> thread_counts = {1, 2, 4, 8};
  std::map<std::string, std::vector<double>> s;

  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d/%d\n", round + 1, rounds);
    // reserve: claims per second, temporary database
    for (std::size_t size : sizes) {
      for (unsigned threads : thread_counts) {
        if (!wanted("reserve")) break;
        BenchDb db(root, true);
        auto [ops, secs] = run_threads(threads, 0.25, [&](unsigned t, std::atomic<bool>& stop) {
          std::uint64_t n = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            if (!put(*db.log, (PageId{t} << 40) + n, size, false)) std::abort();
            ++n;
          }
          return n;
        });
        s["reserve " + std::to_string(size) + " B x" + std::to_string(threads)].push_back(ops / secs);
      }
    }
    // cas: the ceiling of one shared header word, in the same round
    for (auto [mode, name] : {std::pair{Ceiling::Bare, "cas"}, std::pair{Ceiling::Exit, "cas+exit"},
                              std::pair{Ceiling::Fill, "cas+fill+exit"}, std::pair{Ceiling::Shared, "cas+fill shared+exit"}}) {
      if (!wanted("cas")) break;
      for (unsigned threads : {1u, 8u}) {
        s[std::string(name) + " x" + std::to_string(threads)].push_back(cas_ceiling(threads, mode));
      }
    }
    // commit: the pwrite + fdatasync limit, then group commit, interleaved per size
    for (std::size_t size : {std::size_t{32}, std::size_t{4096}}) {
      if (!wanted("commit")) break;
      {
        auto path = root / "baseline";
        auto f = File::open(g_io, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (!f) std::abort();
        std::vector<std::uint8_t> bytes(size, 0x5a);
        auto [ops, secs] = run_threads(1, 0.5, [&](unsigned, std::atomic<bool>& stop) {
          std::uint64_t n = 0;
          for (std::uint64_t off = 0; !stop.load(std::memory_order_relaxed); off += size, ++n) {
            if (!f->pwrite_all(bytes, off) || !f->sync_data()) std::abort();
          }
          return n;
        });
        s["commit " + std::to_string(size) + " B pwrite+fdatasync x1"].push_back(ops / secs);
        std::filesystem::remove(path);
      }
      for (unsigned threads : thread_counts) {
        BenchDb db(root, false);
        std::atomic<std::uint64_t> flushes{0};
        std::uint64_t syncs_before = g_datasyncs.load();
        auto [ops, secs] = run_threads(threads, 0.5, [&](unsigned t, std::atomic<bool>& stop) {
          std::uint64_t n = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            if (!put(*db.log, (PageId{t} << 40) + n, size) || !db.log->flush()) std::abort();
            flushes.fetch_add(1, std::memory_order_relaxed);
            ++n;
          }
          return n;
        });
        double syncs = static_cast<double>(g_datasyncs.load() - syncs_before);
        std::string key = "commit " + std::to_string(size) + " B log x" + std::to_string(threads);
        s[key + " durable msgs"].push_back(ops / secs);
        s[key + " fdatasyncs"].push_back(syncs / secs);
      }
    }
    // blob: 8 group-committing writers, one of which writes a blob under its reservation
    // 0: no blobs; 1: write_blob (synced) under the reservation; 2: the reservation's own
    // blob write, synced after it left the window.
    for (int blob_mode : {0, 1, 2}) {
      if (!wanted("blob")) break;
      const bool with_blob = blob_mode != 0;
      BenchDb db(root, false);
      auto [ops, secs] = run_threads(8, 0.5, [&](unsigned t, std::atomic<bool>& stop) {
        std::uint64_t n = 0;
        std::vector<std::uint8_t> blob(64 * 1024, 0x42);
        while (!stop.load(std::memory_order_relaxed)) {
          if (t == 7 && with_blob) {
            auto guard = epoch::pin();
            auto r = db.log->reserve_blob(PageId{7} << 40, MessageKind::BlobNode, std::nullopt, guard);
            if (!r) std::abort();
            if (blob_mode == 1 && !write_blob(*db.config, r->lsn(), MessageKind::BlobNode, blob)) std::abort();
            if (blob_mode == 2 && !r->write_blob(MessageKind::BlobNode, blob)) std::abort();
            if (!r->complete()) std::abort();
            if (!db.log->flush()) std::abort();
            continue;  // only the other writers are counted
          }
          if (!put(*db.log, (PageId{t} << 40) + n, 256) || !db.log->flush()) std::abort();
          ++n;
        }
        return t == 7 ? 0 : n;
      });
      const char* names[] = {"plain", "write_blob under reservation", "Reservation::write_blob"};
      s[std::string("blob: 7 writers' durable msgs, 8th ") + names[blob_mode]].push_back(ops / secs);
    }
  }

  print_load("after");
  std::printf("log_bench: %d interleaved rounds, median [min .. max]\n", rounds);
  for (auto& [name, series] : s) std::printf("  %-52s %s\n", name.c_str(), fmt_rate(series).c_str());

  // The median and range of the per-round ratios a / b; none when a section left out did
  // not measure both.
  auto ratio = [&](const std::string& a, const std::string& b) -> std::optional<bench::Summary> {
    std::vector<double> v;
    if (s.contains(a) && s.contains(b)) {
      for (std::size_t r = 0; r < s[a].size() && r < s[b].size(); ++r) v.push_back(s[a][r] / s[b][r]);
    }
    if (v.empty()) return std::nullopt;
    return bench::summarize(v);
  };
  auto fmt_ratio = [](const std::optional<bench::Summary>& m) {
    if (!m) return std::string("not measured");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f [%.2f .. %.2f]", m->median, m->lo, m->hi);
    return std::string(buf);
  };
  std::printf("\n");
  for (std::size_t size : sizes) {
    std::string p = "reserve " + std::to_string(size) + " B x";
    std::printf("  reserve %4zu B: 8 threads / 1 thread = %s%s\n", size, fmt_ratio(ratio(p + "8", p + "1")).c_str(),
                size == 32 ? " (target >= 3)" : "");
  }
  for (const char* name : {"cas", "cas+exit", "cas+fill+exit", "cas+fill shared+exit"}) {
    std::printf("  ceiling %-20s: 8 threads / 1 thread = %s\n", name,
                fmt_ratio(ratio(std::string(name) + " x8", std::string(name) + " x1")).c_str());
  }
  for (const char* name : {"cas+exit", "cas+fill shared+exit"}) {
    std::printf("  reserve 32 B x8 / %s x8 = %s (the claim path's share of that ceiling)\n", name,
                fmt_ratio(ratio("reserve 32 B x8", std::string(name) + " x8")).c_str());
  }
  for (std::size_t size : {32, 4096}) {
    std::string p = "commit " + std::to_string(size) + " B ";
    std::printf("  commit %4zu B: 8 threads durable msgs / pwrite+fdatasync = %s (target >= 4)\n", size,
                fmt_ratio(ratio(p + "log x8 durable msgs", p + "pwrite+fdatasync x1")).c_str());
  }
  for (const char* mode : {"write_blob under reservation", "Reservation::write_blob"}) {
    std::printf("  blob (%s): the other writers keep %s of their rate\n", mode,
                fmt_ratio(ratio(std::string("blob: 7 writers' durable msgs, 8th ") + mode,
                                "blob: 7 writers' durable msgs, 8th plain"))
                    .c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
