// Listing the file index: the engine's range scan over "file:" .. "file;" (iteration only)
// and the store's list_files (iteration and FileEntry JSON reading), warm and right after a
// reopen (open time included), beside an LMDB cursor scan and a RocksDB iterator over the
// same keys and values, RocksDB both at its defaults and set up as its users would (a block
// cache as large as vosk's cache, bloom filters, readahead for the scans).
//
// Keys are "file:" and a path of 40 to 80 bytes; values the compact JSON of a FileEntry of
// about 300 bytes. For each size the subjects run interleaved in every round (bench/rounds.h):
// LMDB, vosk, RocksDB, store over databases opened once, then in rounds of their own the same
// after reopening (the warm handles would lock the databases a reopen needs). Each figure is
// the median and the range of entries per second over the rounds, followed by the ratios of
// the medians and the median and range of the per-round ratios. Last, the engine's open
// alone (closed again inside the timing) beside one read and checksum of the database's
// files, in milliseconds.
//
//   store_bench [rounds (default 5)] [largest size: 100000 (default) or 1000000] [reopen-only]
//
// With "reopen-only" only the largest size is built, in the engine alone, and only its
// reopen + scan + close runs, `rounds` times, each step printed in milliseconds: a run to
// profile.
#include <lmdb.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/src/local_store.h"
#include "core/src/records.h"
#include "engine/src/crc32.h"
#include "engine/src/db.h"
#include "engine/src/iter.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/tests/support/tree_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Sorted (key, value) pairs.
std::vector<std::pair<std::string, std::string>> make_entries(std::size_t n) {
  std::mt19937_64 rng(n);
  std::map<std::string, std::string> m;
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-";
  while (m.size() < n) {
    std::size_t len = 40 + rng() % 41;
    std::string path = "/home/user/";
    while (path.size() < len) path += (rng() % 9 == 0) ? '/' : alphabet[rng() % 38];
    narvo::core::FileEntry e;
    e.path = path;
    e.modified = 1700000000 + rng() % 100000000;
    e.size = rng() % 1000000;
    narvo::core::ChunkRef c;
    for (auto& b : c.hash) b = static_cast<std::uint8_t>(rng());
    c.size = static_cast<std::uint32_t>(rng() % 65536);
    e.chunks.push_back(c);
    std::string json;
    narvo::core::write_json(json, e);
    while (json.size() < 280) {  // pad with a hint to about 300 bytes
      e.chunks[0].hints.push_back("h" + std::to_string(rng() % 1000000));
      json.clear();
      narvo::core::write_json(json, e);
    }
    m.emplace("file:" + path, std::move(json));
  }
  return {m.begin(), m.end()};
}

// ---- LMDB
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const fs::path& dir) {
    check(mdb_env_create(&env) == 0, "mdb_env_create");
    mdb_env_set_mapsize(env, std::size_t{8} << 30);
    check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644) == 0, "mdb_env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "mdb_dbi_open");
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  void load(const std::vector<std::pair<std::string, std::string>>& es) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    for (const auto& [k, v] : es) {
      MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
      check(mdb_put(txn, dbi, &key, &val, MDB_APPEND) == 0, "mdb_put");
    }
    check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
    mdb_env_sync(env, 1);
  }
  std::size_t scan() {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "mdb_txn_begin");
    MDB_cursor* cur;
    mdb_cursor_open(txn, dbi, &cur);
    std::string lo = "file:";
    MDB_val key{lo.size(), lo.data()}, val;
    std::size_t n = 0, bytes = 0;
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE); rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      std::string_view k(static_cast<const char*>(key.mv_data), key.mv_size);
      if (k >= "file;") break;
      bytes += val.mv_size + static_cast<const unsigned char*>(val.mv_data)[0];
      ++n;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    check(bytes != 0 || n == 0, "lmdb read");
    return n;
  }
};

// ---- RocksDB
// Two set-ups of the same database: RocksDB's defaults (an 8 MiB block cache, no
// readahead for iterators), and as its users set it up for a store of this kind: a block
// cache as large as vosk's page cache (its default capacity, 1 GiB), a bloom filter of 10
// bits per key, and a readahead of 2 MiB, growing from the first reads, for the scans.
enum class RocksSetup { Defaults, Tuned };

struct Rocks {
  std::unique_ptr<rocksdb::DB> db;
  RocksSetup setup;
  Rocks(const fs::path& dir, RocksSetup s) : setup(s) {
    rocksdb::Options o;
    o.create_if_missing = true;
    if (setup == RocksSetup::Tuned) {
      rocksdb::BlockBasedTableOptions t;
      t.block_cache = rocksdb::NewLRUCache(vosk::Config().inner().cache_capacity);
      t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
      o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    }
    rocksdb::DB* raw = nullptr;
    check(rocksdb::DB::Open(o, dir.string(), &raw).ok(), "rocksdb open");
    db.reset(raw);
  }
  void load(const std::vector<std::pair<std::string, std::string>>& es) {
    rocksdb::WriteBatch batch;
    for (const auto& [k, v] : es) batch.Put(k, v);
    check(db->Write(rocksdb::WriteOptions(), &batch).ok(), "rocksdb write");
    check(db->Flush(rocksdb::FlushOptions()).ok(), "rocksdb flush");
    check(db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok(), "rocksdb compact");
  }
  std::size_t scan() {
    rocksdb::ReadOptions ro;
    rocksdb::Slice upper("file;");
    ro.iterate_upper_bound = &upper;
    if (setup == RocksSetup::Tuned) {
      ro.readahead_size = 2 << 20;
      ro.adaptive_readahead = true;
    }
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
    std::size_t n = 0, bytes = 0;
    for (it->Seek("file:"); it->Valid(); it->Next()) {
      bytes += it->value().size() + static_cast<unsigned char>(it->value()[0]);
      ++n;
    }
    check(it->status().ok(), "rocksdb iterate");
    check(bytes != 0 || n == 0, "rocksdb read");
    return n;
  }
};

// ---- vosk
std::size_t vosk_scan(const vosk::Db& db) {
  vosk::Iter it = db.range(vosk::Bound::included(vosk::IVec("file:")), vosk::Bound::excluded(vosk::IVec("file;")));
  std::size_t n = 0, bytes = 0;
  while (auto step = it.next()) {
    check(static_cast<bool>(*step), "vosk iterate");
    bytes += (*step)->second.size() + (*step)->second.data()[0];
    ++n;
  }
  check(bytes != 0 || n == 0, "vosk read");
  return n;
}

void load_vosk(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& es) {
  vosk::Config c;
  c.path(dir);
  auto db = c.open();
  check(static_cast<bool>(db), "vosk open");
  for (const auto& [k, v] : es) check(static_cast<bool>(vosk::testing::tree_set(db->default_tree, k, v)), "vosk set");
  auto r = db->context.pagecache->iobufs->make_stable(db->context.pagecache->iobufs->max_reserved_lsn(), false);
  check(static_cast<bool>(r), "vosk flush");
}

// Reads every regular file under `dir` whole, 1 MiB at a time, and returns the bytes read
// (the checksums are folded in so that nothing is optimised away).
std::size_t read_and_crc(const fs::path& dir) {
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t total = 0;
  std::uint32_t crc = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    check(f != nullptr, "fopen");
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) != 0;) {
      crc ^= vosk::crc32(std::span<const std::uint8_t>(buf.data(), n));
      total += n;
    }
    std::fclose(f);
  }
  return total + (crc == 0x12345678 ? 1 : 0);
}

double rate(std::size_t n, Clock::time_point t0) {
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void print(const char* name, const bench::Summary& s) {
  std::printf("  %-32s %12.0f entries/s  [%12.0f .. %12.0f]\n", name, s.median, s.lo, s.hi);
}

const char* rocks_dir(RocksSetup s) { return s == RocksSetup::Tuned ? "rocks-tuned" : "rocks"; }

// "name median [lo .. hi]" of the per-round ratios num / den.
void print_ratio(const char* name, const bench::Summary& s) {
  std::printf("    %-34s %6.2f  [%.2f .. %.2f]\n", name, s.median, s.lo, s.hi);
}

}  // namespace

// The engine's reopen + scan + close of `n` entries alone, `rounds` times.
int reopen_only(const fs::path& root, int rounds, std::size_t n) {
  const fs::path index_db = root / "index.db";
  load_vosk(index_db, make_entries(n));
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point t0 = Clock::now(), t1, t2;
    {
      vosk::Config c;
      c.path(index_db);
      auto db = c.open();
      check(static_cast<bool>(db), "vosk reopen");
      t1 = Clock::now();
      check(vosk_scan(*db) == n, "vosk count");
      t2 = Clock::now();
    }
    const auto t3 = Clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("open %.2f ms, scan %.2f ms, close %.2f ms\n", ms(t1 - t0), ms(t2 - t1), ms(t3 - t2));
  }
  fs::remove_all(root);
  return 0;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const std::size_t largest = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 100000;
  fs::path root = narvo::test::make_temp_dir("store_bench");
  if (argc > 3 && std::string(argv[3]) == "reopen-only") return reopen_only(root, rounds, largest);
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    if (n > largest) break;
    std::fprintf(stderr, "building %zu entries\n", n);
    auto es = make_entries(n);
    std::size_t bytes = 0;
    for (const auto& [k, v] : es) bytes += k.size() + v.size();
    fs::path d = root / std::to_string(n);
    fs::create_directories(d / "lmdb");
    fs::create_directories(d / "node");
    {
      Lmdb l(d / "lmdb");
      l.load(es);
    }
    for (const auto setup : {RocksSetup::Defaults, RocksSetup::Tuned}) {
      Rocks r(d / rocks_dir(setup), setup);
      r.load(es);
    }
    load_vosk(d / "node" / "index.db", es);

    // Every side is one sample per round (entries per second), interleaved: warm sides
    // over databases opened once, then the reopened sides (each opens its own database,
    // which the warm sides' open handles would lock).
    auto counted = [n](const char* what, auto&& scan) {
      return [n, what, scan]() mutable {
        auto t0 = Clock::now();
        check(scan() == n, what);
        return rate(n, t0);
      };
    };
    bench::Rounds warm(rounds), reopened(rounds);
    {
      auto lmdb = std::make_unique<Lmdb>(d / "lmdb");
      auto rocks = std::make_unique<Rocks>(d / rocks_dir(RocksSetup::Defaults), RocksSetup::Defaults);
      auto tuned = std::make_unique<Rocks>(d / rocks_dir(RocksSetup::Tuned), RocksSetup::Tuned);
      auto store = narvo::core::Store::open_in(d / "node");
      check(static_cast<bool>(store), "store open");
      // One pass each first, so that every page is in memory.
      lmdb->scan();
      rocks->scan();
      tuned->scan();
      vosk_scan(store->database());
      warm.add("lmdb cursor scan", counted("lmdb count", [&] { return lmdb->scan(); }), "entries/s");
      warm.add("vosk range scan", counted("vosk count", [&] { return vosk_scan(store->database()); }), "entries/s");
      warm.add("rocksdb iterator", counted("rocks count", [&] { return rocks->scan(); }), "entries/s");
      warm.add("rocksdb tuned iterator", counted("rocks count", [&] { return tuned->scan(); }), "entries/s");
      // The listing is freed outside the timing, before the next one.
      std::optional<decltype(store->list_files())> listed;
      warm.add("store list_files (JSON)", [&] {
                 listed.reset();
                 auto t0 = Clock::now();
                 listed.emplace(store->list_files());
                 check(*listed && (*listed)->size() == n, "store list");
                 return rate(n, t0);
               }, "entries/s");
      warm.run();
    }
    reopened.add("lmdb open + scan", counted("lmdb count", [&] { return Lmdb(d / "lmdb").scan(); }), "entries/s");
    reopened.add("vosk open + scan", counted("vosk count", [&] {
                   vosk::Config c;
                   c.path(d / "node" / "index.db");
                   auto db = c.open();
                   check(static_cast<bool>(db), "vosk reopen");
                   return vosk_scan(*db);
                 }), "entries/s");
    reopened.add("rocksdb open + scan", counted("rocks count", [&] {
                   return Rocks(d / rocks_dir(RocksSetup::Defaults), RocksSetup::Defaults).scan();
                 }), "entries/s");
    reopened.add("store open + list_files", counted("store list", [&] {
                   auto store = narvo::core::Store::open_in(d / "node");
                   check(static_cast<bool>(store), "store reopen");
                   auto list = store->list_files();
                   check(static_cast<bool>(list), "store list");
                   return list->size();
                 }), "entries/s");
    reopened.add("rocksdb tuned open + scan", counted("rocks count", [&] {
                   return Rocks(d / rocks_dir(RocksSetup::Tuned), RocksSetup::Tuned).scan();
                 }), "entries/s");
    reopened.run();
    // Opening alone, beside the least any open must do: read every file of the database
    // whole once and checksum every byte.
    const fs::path index_db = d / "node" / "index.db";
    bench::Rounds opened(rounds);
    opened.add("read + crc of the files", [&] {
                 auto t0 = Clock::now();
                 check(read_and_crc(index_db) != 0, "read files");
                 return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
               }, "ms");
    opened.add("vosk open", [&] {
                 auto t0 = Clock::now();
                 {
                   vosk::Config c;
                   c.path(index_db);
                   auto db = c.open();
                   check(static_cast<bool>(db), "vosk reopen");
                 }
                 return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
               }, "ms");
    opened.run();
    // The sides in the order they were added: warm and reopened alike.
    enum { kLmdb, kVosk, kRocks, kTuned, kStore };
    enum { kLmdbOpen, kVoskOpen, kRocksOpen, kStoreOpen, kTunedOpen };
    const bench::Summary lmdb_warm = warm.of(kLmdb), vosk_warm = warm.of(kVosk), rocks_warm = warm.of(kRocks),
                         tuned_warm = warm.of(kTuned), store_warm = warm.of(kStore),
                         lmdb_open = reopened.of(kLmdbOpen), vosk_open = reopened.of(kVoskOpen),
                         rocks_open = reopened.of(kRocksOpen), tuned_open = reopened.of(kTunedOpen),
                         store_open = reopened.of(kStoreOpen);
    std::printf("%zu entries (%.1f MiB of keys and values), %d rounds\n", n, static_cast<double>(bytes) / 1048576.0,
                rounds);
    std::printf(" warm\n");
    print("lmdb cursor scan", lmdb_warm);
    print("vosk range scan", vosk_warm);
    print("rocksdb iterator (defaults)", rocks_warm);
    print("rocksdb iterator (tuned)", tuned_warm);
    print("store list_files (JSON)", store_warm);
    std::printf(" reopened (open included)\n");
    print("lmdb open + scan", lmdb_open);
    print("vosk open + scan", vosk_open);
    print("rocksdb open + scan (defaults)", rocks_open);
    print("rocksdb open + scan (tuned)", tuned_open);
    print("store open + list_files", store_open);
    std::printf(" ratios of medians: lmdb/vosk warm %.2f, vosk/rocksdb warm %.2f (tuned %.2f), store list of all "
                "%.1f ms, lmdb/vosk reopened %.2f, vosk/rocksdb reopened %.2f (tuned %.2f)\n",
                lmdb_warm.median / vosk_warm.median, vosk_warm.median / rocks_warm.median,
                vosk_warm.median / tuned_warm.median, 1000.0 * static_cast<double>(n) / store_warm.median,
                lmdb_open.median / vosk_open.median, vosk_open.median / rocks_open.median,
                vosk_open.median / tuned_open.median);
    std::printf(" per-round ratios of entries/s, median [range]\n");
    print_ratio("lmdb / vosk warm", warm.ratio(kLmdb, kVosk));
    print_ratio("vosk / rocksdb warm (defaults)", warm.ratio(kVosk, kRocks));
    print_ratio("vosk / rocksdb warm (tuned)", warm.ratio(kVosk, kTuned));
    print_ratio("lmdb / vosk reopened", reopened.ratio(kLmdbOpen, kVoskOpen));
    print_ratio("vosk / rocksdb reopened (defaults)", reopened.ratio(kVoskOpen, kRocksOpen));
    print_ratio("vosk / rocksdb reopened (tuned)", reopened.ratio(kVoskOpen, kTunedOpen));
    std::printf(" open alone (database closed again inside the timing), ms\n");
    std::printf("  %-28s %9.2f ms  [%.2f .. %.2f]\n", "read + crc of the files", opened.of(0).median,
                opened.of(0).lo, opened.of(0).hi);
    std::printf("  %-28s %9.2f ms  [%.2f .. %.2f]\n", "vosk open", opened.of(1).median, opened.of(1).lo,
                opened.of(1).hi);
    print_ratio("vosk open / read + crc", opened.ratio(1, 0));
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
