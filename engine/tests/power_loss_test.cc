// Power loss at every file call: a workload runs with every call of the engine recorded
// (PowerLossFs), and every state that a power cut after any of those calls can leave is
// rebuilt as a directory (what the syncs made durable, plus, in variants, none, all, random
// subsets or a torn page of the later writes) and opened. Each state must open, hold every
// acknowledged write exactly (acknowledged: a flush returned before the cut; a key may also
// hold the state of a later write, never a torn or foreign value), keep a sound tree, and
// open again after a clean close with the same entries.
//
// Workloads: a writer's first session on a new database (its folder, `conf`, `blobs` and
// `db` made on the way), a later session on the closed database, both with splits, merges,
// deletions, blob-sized values and small segments; and the opening of torn databases, of a
// cleanly closed one, and of one whose writer was killed with writes not yet durable
// (recovery's own writes: tail zeroing, the snapshot, blob removal).
//
// VOSK_POWER_LOSS_ROUNDS sets the number of seeded rounds (default 1; some tens for a long
// run), each with its own writes and its own random page subsets.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/src/db.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/tests/support/power_loss_fs.h"
#include "engine/tests/support/tree_writer.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

using testing::close_db;
using testing::FsOp;
using testing::Keep;
using testing::Model;
using testing::PowerLossFs;

constexpr std::uint64_t kSegment = 8192;
constexpr std::uint32_t kKeys = 70;
constexpr const char* kDbName = "index.db";

int rounds() {
  const char* r = std::getenv("VOSK_POWER_LOSS_ROUNDS");
  return r != nullptr ? std::max(1, std::atoi(r)) : 1;
}

Config config_at(const std::filesystem::path& root) {
  Config c;
  c.path(root / kDbName).segment_size(kSegment).flush_every_ms(std::nullopt);
  return c;
}

std::string key_name(std::uint32_t i) {
  // Long keys fill leaves quickly, so that a few dozen entries split them.
  if (i % 4 == 0) return std::string(200, 'p') + std::to_string(i);
  return "file:" + std::to_string(i);
}

// "v<version>:" and a filler whose length follows from the version; every 9th value is
// large enough to put its fragment into a blob file.
std::string value_of(std::uint64_t version) {
  std::size_t len = version % 9 == 0 ? 3000 : (version % 5) * 40;
  return "v" + std::to_string(version) + ":" + std::string(len, static_cast<char>('a' + version % 26));
}

using Entries = std::map<std::string, std::string>;

struct Write {
  std::string key;
  std::optional<std::string> value;  // absent: a delete
};

// What a crash state must hold: `base` (the database before the session) changed by the
// first `acked` of `writes`; a key written after those may hold any of its later states.
struct Expectation {
  Entries base;
  std::vector<Write> writes;
  std::size_t acked = 0;

  std::string check(const Entries& got) const {
    std::map<std::string, std::set<std::optional<std::string>>> allowed;
    Entries sure = base;
    for (std::size_t i = 0; i < acked; ++i) {
      if (writes[i].value) {
        sure[writes[i].key] = *writes[i].value;
      } else {
        sure.erase(writes[i].key);
      }
    }
    for (const auto& [k, v] : sure) allowed[k].insert(v);
    for (std::size_t i = acked; i < writes.size(); ++i) {
      auto& a = allowed[writes[i].key];
      if (a.empty() && !sure.count(writes[i].key)) a.insert(std::nullopt);
      a.insert(writes[i].value);
    }
    std::string bad;
    std::size_t shown = 0;
    const auto note = [&](const std::string& k, const std::string& what) {
      if (shown++ < 4) bad += "key " + k.substr(0, 24) + ": " + what + "; ";
    };
    for (const auto& [k, v] : got) {
      auto it = allowed.find(k);
      if (it == allowed.end() || !it->second.count(v)) note(k, "holds " + v.substr(0, 12) + "... which no write left");
    }
    for (const auto& [k, a] : allowed) {
      if (!got.count(k) && !a.count(std::nullopt)) note(k, "is missing");
    }
    if (shown > 4) bad += std::to_string(shown - 4) + " more";
    return bad;
  }
};

// Opens the database below `root` (its files through `io`), lists it and checks its tree;
// empty text when sound.
std::string open_and_list(const std::filesystem::path& root, Entries& out,
                          const std::shared_ptr<FileIo>& io = FileIo::real()) {
  auto db = config_at(root).file_io(io).open();
  if (!db) return "the open failed: " + db.error().display();
  std::optional<Db> held(std::move(*db));
  std::string error;
  out = testing::tree_list(held->default_tree, Bound::unbounded(), Bound::unbounded(), &error);
  if (!error.empty()) return "the listing failed: " + error;
  auto bad = testing::check_tree(held->default_tree, true);
  close_db(held);
  if (!bad.empty()) return "the tree is broken: " + bad.front();
  return {};
}

// Opens a crash state, checks it against `expect`, closes it, opens it again and checks
// that it serves the same entries. Empty text when all holds.
std::string check_state(const std::filesystem::path& root, const Expectation& expect) {
  Entries first;
  if (auto e = open_and_list(root, first); !e.empty()) return e;
  if (auto e = expect.check(first); !e.empty()) return "after the cut: " + e;
  Entries again;
  if (auto e = open_and_list(root, again); !e.empty()) return "second open: " + e;
  if (again != first) return "the second open serves other entries than the first";
  return {};
}

struct Tally {
  std::size_t calls = 0;
  std::size_t states = 0;
  std::size_t failures = 0;
};

// Every distinct crash state after every call of `ops` (and before the first), with
// `subsets` random page subsets and as many torn pages per call that left writes pending.
// `expect_at` gives the expectation for the workload's last mark before the cut.
template <class ExpectAt>
Tally each_crash_state(const Model& initial, const std::vector<FsOp>& ops, std::uint64_t seed, int subsets,
                       const std::string& workload, ExpectAt expect_at) {
  Tally t;
  Model m = initial;
  std::mt19937_64 rng(seed);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t mark = 0;
  std::size_t index = 0;
  const auto try_state = [&](Keep keep) {
    Model::State s = m.crash_state(keep, rng);
    if (!seen.insert({s.hash(), mark}).second) return;
    ++t.states;
    narvo::test::TempDir dir("vosk-power-loss");
    Model::materialize(s, dir.path());
    const std::string bad = check_state(dir.path(), expect_at(mark));
    if (!bad.empty()) {
      ++t.failures;
      if (t.failures <= 5) {
        ADD_FAILURE() << workload << ": power cut after call " << index << " of " << ops.size() << " ("
                      << (index == 0 ? "none yet" : testing::op_name(ops[index - 1].kind)) << "), later writes kept: "
                      << keep_name(keep) << ", acknowledged mark " << mark << ": " << bad;
      }
    }
  };
  try_state(Keep::None);
  for (const FsOp& op : ops) {
    ++index;
    m.apply(op);
    if (op.kind == FsOp::Mark) {
      mark = op.mark;
      continue;
    }
    ++t.calls;
    try_state(Keep::None);
    if (!m.has_pending_writes()) continue;
    try_state(Keep::All);
    for (int i = 0; i < subsets; ++i) {
      try_state(Keep::Subset);
      try_state(Keep::TornPage);
    }
  }
  return t;
}

// A writer's session on the database below `root`: writes with phases of growth and of
// deletions, a flush every few writes (its return marks the writes so far acknowledged), a
// last flush and a clean close. Returns the writes in order.
std::vector<Write> write_session(const std::filesystem::path& root, PowerLossFs& fs, std::uint64_t seed,
                                 std::size_t count) {
  std::vector<Write> writes;
  auto opened = config_at(root).file_io(fs.io()).open();
  if (!opened) {
    ADD_FAILURE() << "the writer's open failed: " << opened.error().display();
    return writes;
  }
  std::optional<Db> db(std::move(*opened));
  PageCache& pc = *db->context.pagecache;
  std::mt19937_64 rng(seed);
  const auto flush = [&] {
    auto r = pc.iobufs->make_stable(pc.iobufs->max_reserved_lsn(), false);
    if (!r) {
      ADD_FAILURE() << "flush: " << r.error().display();
      return;
    }
    fs.mark(writes.size());
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = key_name(static_cast<std::uint32_t>(rng() % kKeys));
    // The second half mostly deletes, so that leaves merge again.
    const bool del = i >= count / 2 ? rng() % 10 < 6 : rng() % 10 < 1;
    const std::uint64_t version = seed * 100000 + i + 1;
    Write w{key, del ? std::nullopt : std::optional<std::string>(value_of(version))};
    writes.push_back(w);
    auto r = testing::tree_write(db->default_tree, w.key, w.value);
    if (!r) {
      ADD_FAILURE() << "write " << i << ": " << r.error().display();
      break;
    }
    if (rng() % 6 == 0) flush();
  }
  flush();
  close_db(db);
  return writes;
}

Entries apply_writes(Entries base, const std::vector<Write>& writes) {
  for (const auto& w : writes) {
    if (w.value) {
      base[w.key] = *w.value;
    } else {
      base.erase(w.key);
    }
  }
  return base;
}

void report(const std::string& workload, const Tally& t) {
  std::printf("%s: %zu calls recorded, %zu crash states opened, %zu failed\n", workload.c_str(), t.calls, t.states,
              t.failures);
  // A layer that recorded nothing would leave one state, the start, and pass.
  EXPECT_GT(t.calls, 0u) << workload;
}

int subsets_per_call() { return rounds() > 1 ? 3 : 1; }

// The layer itself: what a power cut keeps after a few calls made through the engine's
// file module, with the later writes dropped (none) or all kept.
TEST(PowerLossLayer, KeepsOnlyWhatSyncsMadeDurable) {
  struct Case {
    const char* name;
    bool sync_file;
    bool sync_dir;
    bool rename;
    bool rename_synced;
    // The expected content of "f" and of "g" after the cut ("-": no such file).
    const char* none_f;
    const char* none_g;
    const char* all_f;
  };
  const Case cases[] = {
      {"created and written, nothing synced", false, false, false, false, "-", "-", "-"},
      {"file synced, folder not", true, false, false, false, "-", "-", "-"},
      {"folder synced, file not", false, true, false, false, "", "-", "abc"},
      {"both synced", true, true, false, false, "abc", "-", "abc"},
      {"renamed, folder not synced again", true, true, true, false, "abc", "-", "abc"},
      {"renamed and the folder synced", true, true, true, true, "-", "abc", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    narvo::test::TempDir root("vosk-power-loss-layer");
    std::vector<FsOp> ops;
    std::optional<Model> initial;
    {
      PowerLossFs fs(root.path());
      ASSERT_TRUE(create_directories_durably(fs.io(), root.path() / "d"));
      auto f = File::open(fs.io(), root.path() / "d" / "f", O_RDWR | O_CREAT, 0666);
      ASSERT_TRUE(f);
      const std::string abc = "abc";
      ASSERT_TRUE(f->pwrite_all(Bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()), 0));
      if (c.sync_file) {
        ASSERT_TRUE(f->sync_all());
      }
      if (c.sync_dir) {
        ASSERT_TRUE(sync_directory(fs.io(), root.path() / "d"));
      }
      if (c.rename) {
        ASSERT_TRUE(rename_path(fs.io(), root.path() / "d" / "f", root.path() / "d" / "g"));
      }
      if (c.rename_synced) {
        ASSERT_TRUE(sync_directory(fs.io(), root.path() / "d"));
      }
      ops = fs.ops();
      initial = fs.initial();
    }
    Model m = *initial;
    for (const auto& op : ops) m.apply(op);
    std::mt19937_64 rng(1);
    const auto content = [](const Model::State& s, const char* name) -> std::string {
      auto it = s.files.find(std::string("d/") + name);
      if (it == s.files.end()) return "-";
      return std::string(it->second.begin(), it->second.end());
    };
    const Model::State none = m.crash_state(Keep::None, rng);
    EXPECT_EQ(none.dirs.count("d"), 1u) << "a folder made durably is kept";
    EXPECT_EQ(content(none, "f"), c.none_f);
    EXPECT_EQ(content(none, "g"), c.none_g);
    EXPECT_EQ(content(m.crash_state(Keep::All, rng), "f"), c.all_f);
  }
}

// A new folder whose parent was never synced is gone after the cut, with all it holds.
TEST(PowerLossLayer, AFolderIsReachedOnlyThroughDurableNames) {
  narvo::test::TempDir root("vosk-power-loss-layer");
  std::vector<FsOp> ops;
  std::optional<Model> initial;
  {
    PowerLossFs fs(root.path());
    ASSERT_EQ(fs.io()->mkdir((root.path() / "e").c_str(), 0777), 0);
    auto f = File::open(fs.io(), root.path() / "e" / "f", O_RDWR | O_CREAT, 0666);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->sync_all());
    ASSERT_TRUE(sync_directory(fs.io(), root.path() / "e"));
    ops = fs.ops();
    initial = fs.initial();
  }
  Model m = *initial;
  for (const auto& op : ops) m.apply(op);
  std::mt19937_64 rng(1);
  const Model::State s = m.crash_state(Keep::All, rng);
  EXPECT_TRUE(s.dirs.empty());
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(m.latest_state().files.count("e/f"), 1u);
}

TEST(PowerLoss, AWritersSessionsHoldEveryAcknowledgedWriteAtEveryCut) {
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t seed = 7 + static_cast<std::uint64_t>(round);
    narvo::test::TempDir root("vosk-power-loss-writer");
    Entries before;
    for (int session = 0; session < 2; ++session) {
      const std::string name = session == 0 ? "first session" : "later session";
      std::vector<FsOp> ops;
      std::optional<Model> initial;
      std::vector<Write> writes;
      {
        PowerLossFs fs(root.path());
        writes = write_session(root.path(), fs, seed * 10 + static_cast<std::uint64_t>(session), 160);
        ops = fs.ops();
        initial = fs.initial();
      }
      const Expectation all{before, writes, 0};
      Tally t = each_crash_state(*initial, ops, seed, subsets_per_call(), name, [&](std::uint64_t mark) {
        Expectation e = all;
        e.acked = static_cast<std::size_t>(mark);
        return e;
      });
      report(name, t);
      EXPECT_EQ(t.failures, 0u) << name;
      before = apply_writes(before, writes);
      // The real directory is the cleanly closed database: it holds every write.
      Entries now;
      ASSERT_EQ(open_and_list(root.path(), now), "");
      ASSERT_EQ(now, before);
    }
  }
}

// A database to open: its files, what it must hold, and (after a kill rather than a power
// cut) the model of what of it is durable.
struct Source {
  Model::State state;
  Expectation expect;
  std::string name;
  std::optional<Model> after_kill;
};

// Opens each source with its calls recorded, then checks every state that a power cut
// during the open (or after it) can leave.
void open_each_source(const std::vector<Source>& sources, std::uint64_t seed) {
  for (const Source& source : sources) {
    narvo::test::TempDir dir("vosk-power-loss-open");
    Model::materialize(source.state, dir.path());
    std::vector<FsOp> open_ops;
    std::optional<Model> open_initial;
    {
      std::optional<PowerLossFs> fs;
      if (source.after_kill) {
        fs.emplace(dir.path(), *source.after_kill);
      } else {
        fs.emplace(dir.path());
      }
      Entries served;
      const std::string bad = open_and_list(dir.path(), served, fs->io());
      ASSERT_EQ(bad, "") << source.name;
      ASSERT_EQ(source.expect.check(served), "") << source.name;
      open_ops = fs->ops();
      open_initial = fs->initial();
    }
    Tally t = each_crash_state(*open_initial, open_ops, seed, subsets_per_call(), source.name,
                               [&](std::uint64_t) { return source.expect; });
    report(source.name, t);
    EXPECT_EQ(t.failures, 0u) << source.name;
  }
}

struct Session {
  std::vector<FsOp> ops;
  std::optional<Model> initial;
  std::vector<Write> writes;
};

Session recorded_session(const std::filesystem::path& root, std::uint64_t seed, std::size_t count) {
  Session s;
  PowerLossFs fs(root);
  s.writes = write_session(root, fs, seed, count);
  s.ops = fs.ops();
  s.initial = fs.initial();
  return s;
}

// `cuts` calls of `s` spread over those after which some write was not yet durable.
std::set<std::size_t> spread_cut_points(const Session& s, std::size_t cuts) {
  std::vector<std::size_t> pending;
  Model m = *s.initial;
  for (std::size_t i = 0; i < s.ops.size(); ++i) {
    m.apply(s.ops[i]);
    if (s.ops[i].kind != FsOp::Mark && m.has_pending_writes()) pending.push_back(i);
  }
  cuts = std::min(cuts, pending.size());
  std::set<std::size_t> chosen;
  for (std::size_t j = 0; j < cuts; ++j) chosen.insert(pending[(j * pending.size()) / cuts]);
  return chosen;
}

// The opening of a database left by a power cut in a writer's session (torn tails, lost
// blob files), and of a cleanly closed one: the open's own writes are cut at every call
// too, and every state still holds what the writer had acknowledged.
TEST(PowerLoss, RecoverysOwnWritesKeepEveryAcknowledgedWriteAtEveryCut) {
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t seed = 101 + static_cast<std::uint64_t>(round);
    narvo::test::TempDir root("vosk-power-loss-source");
    const Session s = recorded_session(root.path(), seed, 120);
    const std::set<std::size_t> chosen = spread_cut_points(s, rounds() > 1 ? 12 : 6);
    std::vector<Source> sources;
    Model m = *s.initial;
    std::mt19937_64 rng(seed);
    std::uint64_t mark = 0;
    for (std::size_t i = 0; i < s.ops.size(); ++i) {
      m.apply(s.ops[i]);
      if (s.ops[i].kind == FsOp::Mark) mark = s.ops[i].mark;
      if (chosen.count(i)) {
        sources.push_back({m.crash_state(Keep::Subset, rng), Expectation{{}, s.writes, mark},
                           "opening a database cut after call " + std::to_string(i + 1), std::nullopt});
      }
    }
    sources.push_back({m.latest_state(), Expectation{{}, s.writes, s.writes.size()}, "opening a closed database",
                       std::nullopt});
    open_each_source(sources, seed);
  }
}

// The opening of a database whose writer was killed (the machine kept running, so its
// unsynced writes are still there), followed by a power cut at any call of the open: the
// open must not make anything depend on what the writer had not yet made durable.
TEST(PowerLoss, OpeningAfterAKillKeepsEveryAcknowledgedWriteAtEveryCut) {
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t seed = 303 + static_cast<std::uint64_t>(round);
    narvo::test::TempDir root("vosk-power-loss-source");
    const Session s = recorded_session(root.path(), seed, 120);
    std::set<std::size_t> chosen = spread_cut_points(s, rounds() > 1 ? 16 : 8);
    // And kills right after a blob file was written, before its sync: the log may already
    // point to it.
    {
      std::optional<std::uint64_t> blobs;
      std::set<std::uint64_t> blob_files;
      std::size_t taken = 0;
      for (std::size_t i = 0; i < s.ops.size(); ++i) {
        const FsOp& op = s.ops[i];
        if (op.kind == FsOp::Mkdir && op.name == "blobs") blobs = op.node;
        if (op.kind == FsOp::Create && blobs && op.dir == *blobs) blob_files.insert(op.node);
        if (op.kind == FsOp::Write && blob_files.count(op.node) && (rounds() > 1 || taken++ < 4)) chosen.insert(i);
      }
    }
    std::vector<Source> sources;
    Model m = *s.initial;
    std::uint64_t mark = 0;
    for (std::size_t i = 0; i < s.ops.size(); ++i) {
      m.apply(s.ops[i]);
      if (s.ops[i].kind == FsOp::Mark) mark = s.ops[i].mark;
      if (chosen.count(i)) {
        sources.push_back({m.latest_state(), Expectation{{}, s.writes, mark},
                           "opening a database killed after call " + std::to_string(i + 1), m});
      }
    }
    open_each_source(sources, seed);
  }
}

}  // namespace
}  // namespace vosk
