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
//
// DamageCampaign.EveryRegion... goes over every kind of byte region instead: segment headers
// (freed ones too), message headers, message bodies, Caps, the unused bytes of a segment,
// blob files, the snapshot file and `conf`, each with single bit flips and zeroed runs, of
// databases never opened (written by hand from the format, or by the engine whose writer
// died after its last flush), cleanly closed by the engine, and opened once after their
// writer died. VOSK_DAMAGE_REGION_CASES (default 2 over every database, 4 over the one
// opened once) sets the cases per region kind and database, drawn from VOSK_DAMAGE_SEED;
// half of them lie in the two newest segments. An open that zeroes bytes above the end
// that its snapshot proves, with no intact message, segment or blob file among them, says
// so in its own warning, held to the same count. The one cut that no file can show is a
// log that nothing proves durable, cut exactly where a message starts with nothing behind
// it: it reads as a log that ended there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/snapshot.h"
#include "engine/tests/support/child_process.h"
#include "engine/tests/support/handmade_db.h"
#include "engine/tests/support/index_db.h"
#include "engine/tests/support/log_capture.h"
#include "engine/tests/support/log_layout.h"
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
  const Config config = testing::index_config(dir);
  auto f = File::open(config->file_io, dir / "db", O_RDONLY);
  if (!f) ADD_FAILURE() << f.error().debug();
  return RunningConfig(config, Arc<File>::make(std::move(*f)));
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


// ---- Every byte region --------------------------------------------------------------------

using testing::Dropped;
using testing::LaidSegment;

constexpr const char* kChildPrefix = "VOSK_DAMAGE_CHILD_";

// What the writer that dies writes: entries 0 to 399, then 200 to 499 again, in one session.
void write_then_die_entries(std::map<std::string, std::string>& want) {
  for (std::uint32_t i = 0; i < 400; ++i) want[testing::index_key(i)] = testing::index_value(i, 1);
  for (std::uint32_t i = 200; i < 500; ++i) want[testing::index_key(i)] = testing::index_value(i, 2);
}

// A writer (or an opener) that dies: it opens the database, writes when asked to, makes
// everything it wrote durable and ends the process without closing anything, as a process
// killed at that moment leaves its files.
TEST(DamageCampaignChild, WriteOrOpenThenDie) {
  const char* dir = std::getenv("VOSK_DAMAGE_CHILD_DIR");
  const char* mode = std::getenv("VOSK_DAMAGE_CHILD_MODE");
  if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the child of DamageCampaign";
  auto db = testing::index_config(dir).open();
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().display().c_str());
    std::_Exit(2);
  }
  if (std::string(mode) == "write") {
    for (std::uint32_t i = 0; i < 400; ++i) {
      if (!testing::tree_set(db->default_tree, testing::index_key(i), testing::index_value(i, 1))) std::_Exit(3);
    }
    for (std::uint32_t i = 200; i < 500; ++i) {
      if (!testing::tree_set(db->default_tree, testing::index_key(i), testing::index_value(i, 2))) std::_Exit(3);
    }
    PageCache& pc = *db->context.pagecache;
    if (!pc.iobufs->make_stable(pc.iobufs->max_reserved_lsn(), false)) std::_Exit(4);
  }
  std::_Exit(0);
}

void run_child(const fs::path& dir, const char* mode) {
  const pid_t child = testing::spawn_test_child("DamageCampaignChild.WriteOrOpenThenDie", kChildPrefix,
                                                {std::string(kChildPrefix) + "DIR=" + dir.string(),
                                                 std::string(kChildPrefix) + "MODE=" + mode},
                                                2);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the " << mode << " child ended with " << status;
}

// A database to damage, with what it serves undamaged and every value a cut may still serve.
struct Source {
  std::string name;
  fs::path dir;
  Config config;
  std::map<std::string, std::string> want;
  std::map<std::string, std::set<std::string>> allowed;
  // Closed by the engine: everything it acknowledged must be proven by its files.
  bool closed_cleanly = false;
};

// Every entry of the default tree, the listing's error, the tree's broken invariants, and
// the cut warnings that the open logged.
struct Opened : testing::Served {
  std::vector<std::string> cuts;
  // Warnings that the log ends at its snapshot's stable lsn and that only stray bytes
  // after it (no intact message, segment or blob file) are zeroed.
  std::vector<std::string> strays;
};

Opened open_and_list(const Config& config) {
  Opened out;
  testing::LogCapture logs;
  static_cast<testing::Served&>(out) = testing::serve(config);
  // Only the open warns of a cut (the close's snapshot announces nothing).
  for (const auto& r : logs.all()) {
    if (r.level == log::Level::Warn && r.message.starts_with("the log now ends at lsn ")) out.cuts.push_back(r.message);
    if (r.level == log::Level::Warn && r.message.starts_with("the log ends at lsn ")) out.strays.push_back(r.message);
  }
  return out;
}

// The counts a cut warning names: the lsn the log now ends at, then bytes, intact messages,
// whole segments (when it names them) and blob files.
struct CutWarning {
  Lsn end = 0;
  Dropped dropped;
  bool names_segments = false;
};

std::optional<CutWarning> parse_cut(const std::string& text) {
  std::smatch m;
  CutWarning w;
  if (!std::regex_search(text, m, std::regex(R"(ends at lsn (-?\d+))"))) return std::nullopt;
  w.end = std::stoll(m[1].str());
  auto count = [&](const char* pattern) -> std::optional<std::uint64_t> {
    std::smatch c;
    if (!std::regex_search(text, c, std::regex(pattern))) return std::nullopt;
    return std::stoull(c[1].str());
  };
  auto bytes = count(R"((\d+) bytes)");
  auto messages = count(R"((\d+) intact messages)");
  auto blobs = count(R"((\d+) blob files)");
  if (!bytes || !messages || !blobs) return std::nullopt;
  w.dropped.bytes = *bytes;
  w.dropped.messages = *messages;
  w.dropped.blobs = *blobs;
  if (auto segments = count(R"((\d+) (?:whole )?segments)")) {
    w.names_segments = true;
    w.dropped.segments = *segments;
  }
  return w;
}

// The stray bytes warning: the lsn the log ends at, and the bytes zeroed after it.
std::optional<std::pair<Lsn, std::uint64_t>> parse_stray(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(^the log ends at lsn (\d+) as its snapshot records: zeroing (\d+) bytes)"))) {
    return std::nullopt;
  }
  return std::pair{static_cast<Lsn>(std::stoll(m[1].str())), static_cast<std::uint64_t>(std::stoull(m[2].str()))};
}

enum class RegionKind { SegmentHeader, FreedHeader, MessageHeader, MessageBody, Cap, Unused, BlobFile, Snapshot, Conf };

const char* region_name(RegionKind k) {
  switch (k) {
    case RegionKind::SegmentHeader: return "segment header";
    case RegionKind::FreedHeader: return "freed segment header";
    case RegionKind::MessageHeader: return "message header";
    case RegionKind::MessageBody: return "message body";
    case RegionKind::Cap: return "cap";
    case RegionKind::Unused: return "unused segment bytes";
    case RegionKind::BlobFile: return "blob file";
    case RegionKind::Snapshot: return "snapshot file";
    case RegionKind::Conf: return "conf";
  }
  return "";
}

constexpr RegionKind kRegionKinds[] = {RegionKind::SegmentHeader, RegionKind::FreedHeader, RegionKind::MessageHeader,
                                       RegionKind::MessageBody,   RegionKind::Cap,         RegionKind::Unused,
                                       RegionKind::BlobFile,      RegionKind::Snapshot,    RegionKind::Conf};

// A run of bytes of one file; `newest` ranks the segment it lies in (0 for the segment of
// the highest lsn, 1 for the one before, ...; files outside `db` rank 0).
struct Region {
  RegionKind kind;
  std::string file;  // relative to the database directory
  std::uint64_t from = 0, len = 0;
  std::size_t newest = 0;
  std::optional<Lsn> first_lsn;  // of a message header: the message's lsn
};

std::vector<Region> regions_of(const Source& src) {
  std::vector<Region> out;
  const std::uint64_t ss = src.config->segment_size;
  const auto db = testing::file_bytes(src.dir / "db");
  const std::vector<LaidSegment> segs = testing::lay_out_log(db, ss);
  std::vector<Lsn> lsns;
  for (const LaidSegment& s : segs) {
    if (s.lsn) lsns.push_back(*s.lsn);
  }
  std::sort(lsns.rbegin(), lsns.rend());
  auto rank = [&](const LaidSegment& s) -> std::size_t {
    if (!s.lsn) return lsns.size();
    return static_cast<std::size_t>(std::find(lsns.begin(), lsns.end(), *s.lsn) - lsns.begin());
  };
  for (const LaidSegment& s : segs) {
    const std::size_t r = rank(s);
    if (s.freed) {
      out.push_back({RegionKind::FreedHeader, "db", s.at, 20, r, std::nullopt});
      continue;
    }
    if (!s.lsn) continue;
    out.push_back({RegionKind::SegmentHeader, "db", s.at, 20, r, std::nullopt});
    std::uint64_t end = s.at + 20;
    for (const auto& m : s.messages) {
      if (m.kind == 2) {
        out.push_back({RegionKind::Cap, "db", m.at, std::min(m.header_len + m.body_len, s.at + ss - m.at), r, m.lsn});
      } else {
        out.push_back({RegionKind::MessageHeader, "db", m.at, m.header_len, r, m.lsn});
        if (m.body_len > 0) out.push_back({RegionKind::MessageBody, "db", m.at + m.header_len, m.body_len, r, std::nullopt});
      }
      end = m.at + m.header_len + m.body_len;
    }
    if (s.at + s.bytes > end) out.push_back({RegionKind::Unused, "db", end, s.at + s.bytes - end, r, std::nullopt});
  }
  for (const auto& e : fs::directory_iterator(src.dir / "blobs")) {
    out.push_back({RegionKind::BlobFile, "blobs/" + e.path().filename().string(), 0, fs::file_size(e.path()), 0,
                   std::nullopt});
  }
  for (const auto& e : fs::directory_iterator(src.dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("snap.") && !name.ends_with(".generating")) {
      out.push_back({RegionKind::Snapshot, name, 0, fs::file_size(e.path()), 0, std::nullopt});
    }
  }
  out.push_back({RegionKind::Conf, "conf", 0, fs::file_size(src.dir / "conf"), 0, std::nullopt});
  std::sort(out.begin(), out.end(), [](const Region& a, const Region& b) {
    return std::tie(a.newest, a.file, a.from) < std::tie(b.newest, b.file, b.from);
  });
  return out;
}

struct RegionDamage {
  std::string what;
  std::string file;
  std::uint64_t from = 0, len = 0;  // the bytes changed
  bool zeroed = false;
  std::optional<Lsn> zeroed_from_message;  // a zeroed run that starts at this message's lsn
};

// Flips one bit of `r`, or zeroes a run that starts in it (1 to 64 bytes, or from a message's
// start to the end of its segment), in the directory `dir`. None when the bytes are already
// what the damage would make them.
std::optional<RegionDamage> damage_region(const fs::path& dir, const Region& r, std::uint64_t ss, int shape,
                                          std::mt19937_64& rng) {
  const fs::path p = dir / r.file;
  auto bytes = testing::file_bytes(p);
  RegionDamage d;
  d.file = r.file;
  if (r.len == 0) return std::nullopt;
  if (shape == 0) {
    const std::uint64_t at = r.from + rng() % r.len;
    const int bit = static_cast<int>(rng() % 8);
    bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
    d.from = at;
    d.len = 1;
    d.what = fmt::format("bit {} of {} byte {} flipped", bit, r.file, at);
  } else {
    std::uint64_t at = r.from + rng() % r.len;
    std::uint64_t len = 1 + rng() % 64;
    if (shape == 2 && r.first_lsn) {
      at = r.from;
      len = ss - at % ss;
      d.zeroed_from_message = r.first_lsn;
    }
    len = std::min<std::uint64_t>(len, bytes.size() - at);
    if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + len),
                    [](std::uint8_t b) { return b == 0; })) {
      return std::nullopt;
    }
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + len), 0);
    d.from = at;
    d.len = len;
    d.zeroed = true;
    d.what = fmt::format("{} bytes of {} zeroed at {}", len, r.file, at);
  }
  rewrite(p, bytes);
  return d;
}

std::vector<Lsn> blob_names_in(const testing::DirImage& image) {
  std::vector<Lsn> out;
  for (const auto& [name, bytes] : image) {
    if (name.starts_with("blobs/")) out.push_back(std::stoll(name.substr(6)));
  }
  return out;
}

// The databases of the campaign, made below `root`.
std::vector<Source> make_sources(const fs::path& root) {
  std::vector<Source> out;
  std::map<std::string, std::set<std::string>> written;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    for (std::uint32_t version : {1u, 2u}) written[testing::index_key(i)].insert(testing::index_value(i, version));
  }
  auto engine_source = [&](std::string name, bool clean) {
    Source s;
    s.name = std::move(name);
    s.dir = root / std::to_string(out.size());
    s.config = testing::index_config(s.dir);
    s.allowed = written;
    s.closed_cleanly = clean;
    return s;
  };
  {
    Source s;
    s.name = "never opened, written by hand";
    s.dir = root / std::to_string(out.size());
    (void)handmade::write_index_db(s.dir);
    s.config.path(s.dir).segment_size(524288).flush_every_ms(std::nullopt);
    // A cut may serve a leaf as it stood before the links that followed it.
    s.allowed["file:/b"].insert(R"({"path":"/b","modified":1,"size":1,"chunks":[]})");
    s.allowed["file:/q"].insert(R"({"path":"/q","modified":7,"size":8,"chunks":[]})");
    out.push_back(std::move(s));
  }
  {
    // Written and closed by the engine, never opened again: its close's snapshot proves it.
    Source s = engine_source("cleanly closed, never opened again", true);
    testing::write_entries(s.dir, 0, 400, 1, s.want);
    out.push_back(std::move(s));
  }
  {
    // The same without the snapshot of its close: only its segment headers prove anything,
    // as after a writer that died once its last flush was durable.
    Source s = engine_source("never opened, closed but its snapshot removed", false);
    s.want = testing::make_index_db(s.dir, IndexShape::NeverOpened, 400);
    out.push_back(std::move(s));
  }
  for (IndexShape shape : {IndexShape::Snapshot, IndexShape::LogBeyondSnapshot}) {
    Source s = engine_source(std::string("cleanly closed, ") + testing::shape_name(shape), true);
    s.want = testing::make_index_db(s.dir, shape, 400);
    out.push_back(std::move(s));
  }
  {
    Source s = engine_source("never opened, its writer died after its last flush", false);
    write_then_die_entries(s.want);
    fs::create_directories(s.dir);
    run_child(s.dir, "write");
    out.push_back(std::move(s));
  }
  {
    Source s = engine_source("opened once after its writer died, and died open", false);
    s.want = out.back().want;
    testing::copy_dir(out.back().dir, s.dir);
    run_child(s.dir, "open");
    out.push_back(std::move(s));
  }
  return out;
}

// The campaign over the databases for which `pick` is true.
void region_campaign(const std::function<bool(const Source&)>& pick, std::uint64_t default_per_kind) {
  const std::uint64_t per_kind = env_or("VOSK_DAMAGE_REGION_CASES", default_per_kind);
  const std::uint64_t seed = env_or("VOSK_DAMAGE_SEED", 20240607);
  narvo::test::TempDir root("vosk-regions");
  std::vector<Source> sources = make_sources(root.path());
  if (::testing::Test::HasFatalFailure()) return;
  std::erase_if(sources, [&](const Source& s) { return !pick(s); });

  std::mt19937_64 rng(seed);
  std::map<std::string, int> outcomes;
  std::uint64_t n = 0;
  for (Source& src : sources) {
    SCOPED_TRACE(src.name);
    const std::uint64_t ss = src.config->segment_size;
    // Undamaged, the database opens whole and without a word of a cut, and again after that.
    const fs::path undamaged = root.path() / "case";
    fs::remove_all(undamaged);
    testing::copy_dir(src.dir, undamaged);
    for (int twice = 0; twice < 2; ++twice) {
      Config at = src.config;
      at.path(undamaged);
      Opened got = open_and_list(at);
      ASSERT_FALSE(got.open_error) << got.open_error->debug();
      ASSERT_FALSE(got.list_error) << got.list_error->debug();
      if (src.want.empty()) src.want = got.entries;
      ASSERT_EQ(got.entries, src.want);
      // A database that its writer left behind may hold bytes after its log's end (of the
      // segment's earlier use): the first open cuts them, and says what it cut.
      ASSERT_EQ(got.strays, std::vector<std::string>{});
      if (src.closed_cleanly || twice == 1) {
        ASSERT_EQ(got.cuts, std::vector<std::string>{});
      } else if (!got.cuts.empty()) {
        std::printf("%s, undamaged: %s\n", src.name.c_str(), got.cuts[0].c_str());
        const std::optional<CutWarning> w = parse_cut(got.cuts[0]);
        ASSERT_TRUE(w) << got.cuts[0];
        const testing::DirImage made = testing::dir_image(src.dir);
        Dropped want = testing::dropped_by_cut(made.at("db"), ss, blob_names_in(made), w->end);
        if (!w->names_segments) want.segments = 0;
        EXPECT_EQ(testing::dropped_text(w->dropped), testing::dropped_text(want)) << got.cuts[0];
      }
    }
    for (const auto& [k, v] : src.want) src.allowed[k].insert(v);

    const std::vector<Region> regions = regions_of(src);
    for (RegionKind kind : kRegionKinds) {
      std::vector<const Region*> of_kind, newest;
      for (const Region& r : regions) {
        if (r.kind != kind) continue;
        of_kind.push_back(&r);
        if (r.newest < 2) newest.push_back(&r);
      }
      if (of_kind.empty()) continue;
      for (std::uint64_t j = 0; j < per_kind; ++j) {
        // Bit flips and zeroed runs by turns; of a message header, every other zeroed run
        // (the first one included) goes from the message to the end of its segment.
        const int shape = j % 4 == 1 && kind == RegionKind::MessageHeader ? 2 : static_cast<int>(j % 2);
        const auto& pool = (j % 2 == 0 || shape == 2) && !newest.empty() ? newest : of_kind;
        const Region& r = *pool[rng() % pool.size()];
        const fs::path dir = root.path() / "case";
        fs::remove_all(dir);
        testing::copy_dir(src.dir, dir);
        std::optional<RegionDamage> d = damage_region(dir, r, ss, shape, rng);
        if (!d) d = damage_region(dir, r, ss, 0, rng);
        ASSERT_TRUE(d) << region_name(kind) << " of no bytes";
        ++n;
        SCOPED_TRACE(fmt::format("case {} ({}, {}): {}", n, region_name(kind), r.newest, d->what));

        Config at = src.config;
        at.path(dir);
        const testing::DirImage before = testing::dir_image(dir);
        const Opened got = open_and_list(at);
        std::string outcome;
        if (got.open_error) {
          outcome = "open refused";
          // (A damaged `conf` may also read as a file of an older version: Unsupported.)
          EXPECT_TRUE(got.open_error->is_corruption() || got.open_error->is_io() ||
                      (kind == RegionKind::Conf && got.open_error->kind() == Error::Kind::Unsupported))
              << got.open_error->debug();
          EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
          EXPECT_EQ(got.cuts, std::vector<std::string>{}) << "a refused open warned of a cut";
          EXPECT_EQ(got.strays, std::vector<std::string>{}) << "a refused open warned of zeroed bytes";
        } else if (got.list_error) {
          outcome = "listing refused";
          EXPECT_TRUE(got.list_error->is_corruption() || got.list_error->is_io()) << got.list_error->debug();
        } else {
          outcome = got.entries == src.want && got.broken.empty() ? "served whole" : "served cut";
          for (const auto& [k, v] : got.entries) {
            EXPECT_TRUE(src.allowed[k].contains(v)) << "a value never written under " << k;
          }
        }
        EXPECT_LE(got.cuts.size() + got.strays.size(), 1u);
        if (!got.strays.empty()) {
          // Only bytes above the end that the snapshot proves, in which no intact message,
          // whole segment or blob file lies: exactly those are counted.
          outcome += " with stray bytes zeroed";
          const auto w = parse_stray(got.strays[0]);
          ASSERT_TRUE(w) << got.strays[0];
          const Dropped want = testing::dropped_by_cut(before.at("db"), ss, blob_names_in(before), w->first);
          EXPECT_EQ(testing::dropped_text(Dropped{w->second, 0, 0, 0}), testing::dropped_text(want)) << got.strays[0];
          auto snapshot = read_snapshot(at);
          ASSERT_TRUE(snapshot) << snapshot.error().debug();
          EXPECT_EQ(snapshot->stable_lsn, std::optional<Lsn>(w->first)) << got.strays[0];
        } else if (!got.cuts.empty()) {
          outcome += " with the cut warning";
          EXPECT_FALSE(src.closed_cleanly) << "a cleanly closed database was cut: " << got.cuts[0];
          const std::optional<CutWarning> w = parse_cut(got.cuts[0]);
          ASSERT_TRUE(w) << got.cuts[0];
          const auto& db = before.at("db");
          Dropped want = testing::dropped_by_cut(db, ss, blob_names_in(before), w->end);
          if (!w->names_segments) want.segments = 0;
          EXPECT_EQ(testing::dropped_text(w->dropped), testing::dropped_text(want)) << got.cuts[0];
        } else if (!got.open_error && !got.list_error && outcome != "served whole" && got.strays.empty()) {
          // The one cut that no file can show: a log that nothing proves durable, cut exactly
          // where a message starts, with nothing behind it. It reads as a log that ended
          // there (a writer that died before its last messages reached the disk).
          const bool untellable =
              !src.closed_cleanly && d->zeroed_from_message &&
              testing::dropped_by_cut(before.at("db"), ss, blob_names_in(before), *d->zeroed_from_message) == Dropped{};
          if (untellable) {
            outcome = "cut at a message boundary behind which nothing is left";
          } else {
            ADD_FAILURE() << "served " << got.entries.size() << " of " << src.want.size()
                          << " entries (or different ones) without a cut warning";
          }
        }
        if (src.closed_cleanly) {
          EXPECT_TRUE(outcome == "open refused" || outcome == "listing refused" || outcome == "served whole" ||
                      outcome == "served whole with stray bytes zeroed")
              << "a cleanly closed database: " << outcome;
        }
        ++outcomes[src.name + ": " + region_name(kind) + ": " + outcome];
      }
    }
  }
  std::printf("region damage: %llu cases from seed %llu\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(seed));
  for (const auto& [what, count] : outcomes) std::printf("  %s: %d\n", what.c_str(), count);
}

// The open after a crash leaves a log that its snapshot proves whole: damage anywhere is
// refused (at the open or when the damaged page is read), or lies where it changes nothing.
TEST(DamageCampaign, EveryRegionOfADatabaseOpenedOnceAfterACrash) {
  region_campaign([](const Source& s) { return s.name.starts_with("opened once"); }, 4);
}

// Every database: no open serves fewer or different entries without a warning that names
// what it dropped, and no cleanly closed database is cut. Two cases per region kind and
// database by default (a bit flip in the two newest segments, a zeroed run); more with
// VOSK_DAMAGE_REGION_CASES.
TEST(DamageCampaign, EveryRegionOfNeverOpenedClosedAndOnceOpenedDatabases) {
  region_campaign([](const Source&) { return true; }, 2);
}

}  // namespace
}  // namespace vosk
