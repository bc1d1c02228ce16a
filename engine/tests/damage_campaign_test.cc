// Damaged index databases: random bit flips, zeroed and truncated ranges of `db`, a
// segment copied over another, blob files swapped or truncated, damaged snapshots, on
// databases never opened before, with a snapshot, and with a log beyond it. Whatever the
// damage, the open never panics or hangs; an open that fails (Corruption, or an I/O error
// of a file cut short) leaves every file as it was; and an open that succeeds serves every
// entry as written, or fails the listing with Corruption, unless the damage lies in bytes
// that the files do not prove durable (above the largest stable lsn that the damaged
// files' snapshot or segment headers record, or a blob named there): then every entry it
// serves still holds a value that was written to it.
//
// The cases come from a seed (VOSK_DAMAGE_SEED, default 20240607); VOSK_DAMAGE_CASES sets
// their number (default 150; some thousands for a long run), and VOSK_DAMAGE_FROM the first
// case that is opened (the ones before are only made, to replay a case of a long run).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/src/pagecache/parallel_io_unix.h"
#include "engine/src/pagecache/snapshot.h"
#include "engine/tests/support/index_db.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using testing::IndexShape;

constexpr std::uint64_t kSs = testing::kIndexSegment;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

RunningConfig running(const fs::path& dir) {
  auto f = File::open(dir / "db", O_RDONLY);
  if (!f) ADD_FAILURE() << f.error().debug();
  return RunningConfig(testing::index_config(dir), Arc<File>::make(std::move(*f)));
}

// What the files of `dir` prove durable; none when the snapshot or the headers are refused
// as they are.
std::optional<Lsn> proven_by(const fs::path& dir) {
  RunningConfig config = running(dir);
  auto snapshot = read_snapshot(config.config());
  if (!snapshot) return std::nullopt;
  const Lsn stable = snapshot->stable_lsn.value_or(0);
  auto scanned = scan_segment_headers(stable - stable % static_cast<Lsn>(kSs), config);
  if (!scanned) return std::nullopt;
  return proven_stable_lsn(snapshot->stable_lsn, *scanned);
}

// The base lsn of every segment of the database as written (under its intact header).
std::map<LogOffset, Lsn> segment_lsns(const fs::path& dir) {
  std::map<LogOffset, Lsn> out;
  auto all = scan_segment_headers(0, running(dir));
  if (!all) ADD_FAILURE() << all.error().debug();
  if (all) {
    for (const auto& [lsn, lid] : all->ordering) out[lid] = lsn;
  }
  return out;
}

// One damaged case: what was done, and the places it changed (offsets of `db`, names of
// blob files, and whether a snapshot file was touched).
struct Damage {
  std::string what;
  std::vector<std::uint64_t> db_offsets;
  std::vector<Lsn> blobs;
  bool snapshot = false;
};

std::vector<Lsn> blob_names(const fs::path& dir) {
  std::vector<Lsn> out;
  for (const auto& e : fs::directory_iterator(dir / "blobs")) out.push_back(std::stoll(e.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

void rewrite(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The blob files that the recovered state names, by page: only these are swapped, so that
// a swap never hands a page an older version of itself (a blob file does not say whose
// it is).
std::map<Lsn, PageId> live_blobs(const fs::path& dir) {
  RunningConfig config = running(dir);
  std::map<Lsn, PageId> out;
  auto snapshot = read_snapshot(config.config());
  if (!snapshot) return out;
  auto plan = plan_from_files(std::move(*snapshot), config);
  if (!plan) return out;
  for (PageId pid = 0; pid < plan->snapshot.pt.size(); ++pid) {
    const PageState& s = plan->snapshot.pt[pid];
    if (!s.is_present()) continue;
    if (s.present().base.pointer.is_blob()) out[s.present().base.pointer.blob_lsn()] = pid;
    for (const auto& f : s.present().frags) {
      if (f.pointer.is_blob()) out[f.pointer.blob_lsn()] = pid;
    }
  }
  return out;
}

Damage damage(const fs::path& dir, std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const fs::path db = dir / "db";
  std::vector<std::uint8_t> bytes = testing::file_bytes(db);
  const std::uint64_t segments = (bytes.size() + kSs - 1) / kSs;
  std::vector<Lsn> blobs = blob_names(dir);
  std::vector<fs::path> snaps;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("snap.")) snaps.push_back(e.path());
  }
  Damage d;
  switch (pick(8)) {
    case 0:
    case 1: {
      const std::uint64_t flips = 1 + pick(3);
      d.what = fmt::format("{} bit flips:", flips);
      for (std::uint64_t i = 0; i < flips; ++i) {
        const std::uint64_t at = pick(bytes.size());
        bytes[at] ^= static_cast<std::uint8_t>(1u << pick(8));
        d.db_offsets.push_back(at);
        d.what += fmt::format(" {}", at);
      }
      rewrite(db, bytes);
      break;
    }
    case 2: {
      const std::uint64_t at = pick(bytes.size());
      const std::uint64_t len = std::min<std::uint64_t>(1 + pick(600), bytes.size() - at);
      d.what = fmt::format("{} bytes zeroed at {}", len, at);
      for (std::uint64_t i = at; i < at + len; ++i) {
        if (bytes[i] != 0) d.db_offsets.push_back(i);
        bytes[i] = 0;
      }
      rewrite(db, bytes);
      break;
    }
    case 3: {
      const std::uint64_t len = pick(bytes.size());
      d.what = fmt::format("db truncated to {} of {} bytes", len, bytes.size());
      for (std::uint64_t i = len; i < bytes.size(); ++i) d.db_offsets.push_back(i);
      fs::resize_file(db, len);
      break;
    }
    case 4: {
      const std::uint64_t from = pick(segments), to = pick(segments);
      if (from == to) return damage(dir, rng);
      d.what = fmt::format("segment {} copied over segment {}", from, to);
      std::vector<std::uint8_t> seg(bytes.begin() + static_cast<std::ptrdiff_t>(from * kSs),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), (from + 1) * kSs)));
      seg.resize(kSs, 0);
      if (bytes.size() < (to + 1) * kSs) bytes.resize((to + 1) * kSs, 0);
      for (std::uint64_t i = 0; i < kSs; ++i) {
        if (bytes[to * kSs + i] != seg[i]) d.db_offsets.push_back(to * kSs + i);
        bytes[to * kSs + i] = seg[i];
      }
      rewrite(db, bytes);
      break;
    }
    case 5: {
      auto live = live_blobs(dir);
      std::vector<std::pair<Lsn, PageId>> pairs(live.begin(), live.end());
      if (pairs.size() < 2) return damage(dir, rng);
      const auto a = pairs[pick(pairs.size())], b = pairs[pick(pairs.size())];
      if (a.second == b.second) return damage(dir, rng);
      d.what = fmt::format("blob files {} and {} swapped", a.first, b.first);
      const fs::path pa = dir / "blobs" / std::to_string(a.first), pb = dir / "blobs" / std::to_string(b.first);
      const auto ba = testing::file_bytes(pa), bb = testing::file_bytes(pb);
      rewrite(pa, bb);
      rewrite(pb, ba);
      d.blobs = {a.first, b.first};
      break;
    }
    case 6: {
      if (blobs.empty()) return damage(dir, rng);
      const Lsn blob = blobs[pick(blobs.size())];
      const fs::path p = dir / "blobs" / std::to_string(blob);
      const std::uint64_t len = pick(fs::file_size(p));
      d.what = fmt::format("blob file {} truncated to {} bytes", blob, len);
      fs::resize_file(p, len);
      d.blobs = {blob};
      break;
    }
    default: {
      if (snaps.empty()) return damage(dir, rng);
      auto snap = testing::file_bytes(snaps.front());
      const std::uint64_t at = pick(snap.size());
      if (pick(2) == 0) {
        snap[at] ^= static_cast<std::uint8_t>(1u << pick(8));
        d.what = fmt::format("snapshot bit flip at {}", at);
      } else {
        snap.resize(at);
        d.what = fmt::format("snapshot truncated to {} bytes", at);
      }
      rewrite(snaps.front(), snap);
      d.snapshot = true;
      break;
    }
  }
  return d;
}

TEST(DamageCampaign, DamageIsRefusedOrServedWholeAndNeverChangesTheFiles) {
  const std::uint64_t cases = env_or("VOSK_DAMAGE_CASES", 150);
  const std::uint64_t seed = env_or("VOSK_DAMAGE_SEED", 20240607);
  const std::uint64_t from = env_or("VOSK_DAMAGE_FROM", 0);
  std::printf("damage campaign: %llu cases from seed %llu\n", static_cast<unsigned long long>(cases),
              static_cast<unsigned long long>(seed));
  narvo::test::TempDir root("vosk-damage");
  const IndexShape shapes[] = {IndexShape::NeverOpened, IndexShape::Snapshot, IndexShape::LogBeyondSnapshot};
  std::map<std::string, std::string> want[3];
  std::map<LogOffset, Lsn> lsns[3];
  // Every value ever written under a key: what a cut log may still serve.
  std::map<std::string, std::set<std::string>> written;
  for (int s = 0; s < 3; ++s) {
    want[s] = testing::make_index_db(root.path() / std::to_string(s), shapes[s], 400);
    if (::testing::Test::HasFatalFailure()) return;
    lsns[s] = segment_lsns(root.path() / std::to_string(s));
  }
  for (std::uint32_t i = 0; i < 1000; ++i) {
    for (std::uint32_t version : {1u, 2u}) written[testing::index_key(i)].insert(testing::index_value(i, version));
  }

  std::mt19937_64 rng(seed);
  std::map<std::string, int> outcomes;
  for (std::uint64_t n = 0; n < cases; ++n) {
    const int s = static_cast<int>(rng() % 3);
    const fs::path dir = root.path() / "case";
    fs::remove_all(dir);
    testing::copy_dir(root.path() / std::to_string(s), dir);
    const Damage d = damage(dir, rng);
    if (n < from) continue;
    SCOPED_TRACE(fmt::format("case {} ({}): {}", n, testing::shape_name(shapes[s]), d.what));

    // Whether the damage lies where the damaged files still prove the log durable (the lsn
    // of a damaged byte is the one it had as written).
    const std::optional<Lsn> proven = proven_by(dir);
    bool unproven = false;
    if (proven) {
      for (std::uint64_t at : d.db_offsets) {
        auto seg = lsns[s].find(at - at % kSs);
        if (seg != lsns[s].end() && seg->second + static_cast<Lsn>(at % kSs) > *proven) unproven = true;
      }
      for (Lsn blob : d.blobs) unproven = unproven || blob > *proven;
    }

    const testing::DirImage before = testing::dir_image(dir);
    const testing::Served got = testing::serve(dir);
    std::string outcome;
    if (got.open_error) {
      outcome = "open refused";
      EXPECT_TRUE(got.open_error->is_corruption() || got.open_error->is_io()) << got.open_error->debug();
      EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
    } else if (got.list_error) {
      outcome = "listing refused";
      EXPECT_TRUE(got.list_error->is_corruption() || got.list_error->is_io()) << got.list_error->debug();
    } else if (!unproven) {
      outcome = "served whole";
      EXPECT_EQ(got.entries, want[s]);
      EXPECT_EQ(got.broken, std::vector<std::string>{});
    } else {
      outcome = got.entries == want[s] ? "served whole" : "cut where nothing proved it";
      for (const auto& [k, v] : got.entries) {
        EXPECT_TRUE(written.contains(k) && written[k].contains(v)) << "a value never written under " << k;
      }
    }
    ++outcomes[outcome];
    if (::testing::Test::HasFailure()) break;
  }
  for (const auto& [what, count] : outcomes) std::printf("  %s: %d\n", what.c_str(), count);
}

}  // namespace
}  // namespace vosk
