// Page cache start and recovery over the engine's own log: fresh and existing databases,
// torn tails, torn segments, stale blobs, damaged snapshots and logs, and a crash loop in
// which a child process is killed with SIGKILL at random points (also while it opens the
// database and writes its snapshot) and every reopen must hold every acknowledged update.
//
// VOSK_RECOVERY_CRASH_ROUNDS sets the number of kills (default 12; some hundreds for a
// long run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/src/db.h"
#include "engine/src/flusher.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/snapshot.h"
#include "engine/tests/support/child_process.h"
#include "engine/tests/support/log_capture.h"
#include "engine/tests/support/recovery_db.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::close;
using testing::flush;
using testing::leaf_with;
using testing::LogCapture;
using testing::RecoveryDb;
using testing::value_of;

constexpr std::uint64_t kSs = 4096;  // leaves over 973 bytes are blobs

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_bytes(const fs::path& p, std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::vector<fs::path> snapshot_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("snap.")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

PageId allocate(PageCache& pc, Update u) {
  epoch::Guard g;
  auto r = pc.allocate(std::move(u), g);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return r ? r->first : 0;
}

PageView view(PageCache& pc, PageId pid, const epoch::Guard& g) {
  PageTable::Entry& e = pc.table.entry(pid);
  return PageView{e.load(g).with_tag(0), &e};
}

void replace(PageCache& pc, PageId pid, Node node) {
  epoch::Guard g;
  auto r = pc.replace(pid, view(pc, pid, g), std::move(node), g);
  ASSERT_TRUE(r && r->is_installed());
}

void link_value(PageCache& pc, PageId pid, const std::string& value) {
  epoch::Guard g;
  // A link needs the page's content: read it back first when it is paged out.
  auto current = pc.get(pid, g);
  ASSERT_TRUE(current && current->has_value());
  auto r = pc.link(pid, **current, Link::Set{IVec(std::string("v")), IVec(value)}, g);
  ASSERT_TRUE(r && r->is_installed());
}

std::optional<std::string> read_value(PageCache& pc, PageId pid) {
  epoch::Guard g;
  auto r = pc.get(pid, g);
  if (!r) {
    ADD_FAILURE() << "pid " << pid << ": " << r.error().debug();
    return std::nullopt;
  }
  if (!r->has_value()) return std::nullopt;
  return value_of((**r).update()->as_node());
}

// ---- starting ----

TEST(PageCacheStart, AFreshDatabaseGetsItsSystemPagesAndNoSnapshot) {
  RecoveryDb db(kSs);
  LogCapture logs;
  auto pc = db.start();
  ASSERT_TRUE(pc) << pc.error().debug();
  EXPECT_EQ(logs.count(Level::Trace, "vosk::pagecache::snapshot", "db is empty, returning default snapshot"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "vosk::pagecache::iobuf", "starting log for a totally fresh system") +
                logs.count(Level::Debug, "vosk::pagecache::logger", "starting log for a totally fresh system"),
            1u);
  EXPECT_TRUE(snapshot_files(db.dir).empty());
  EXPECT_FALSE((*pc)->recovered);
  EXPECT_EQ((*pc)->idgen->load(), 0u);
  EXPECT_EQ((*pc)->idgen_persisted->load(), 0u);
  EXPECT_EQ((*pc)->max.next, 2u);
  epoch::Guard g;
  EXPECT_EQ((*pc)->get_meta(g)->update()->as_meta(), Meta{});
  EXPECT_EQ((*pc)->get_idgen(g)->second, 0u);
}

TEST(PageCacheStart, AReopenedDatabaseHoldsItsPagesFreeListAndCounter) {
  RecoveryDb db(kSs);
  db.config.idgen_persist_interval(100);
  std::map<PageId, std::string> want;
  PageId freed = 0;
  {
    auto pc = db.start().value();
    for (int p = 0; p < 9; ++p) {
      PageId pid = allocate(*pc, Update(leaf_with("first")));
      std::string v = "page " + std::to_string(p);
      if (p % 3 == 1) v += std::string(1500, 'b');  // a blob
      replace(*pc, pid, leaf_with(v));
      if (p % 3 == 2) {
        v = "linked " + std::to_string(p);
        link_value(*pc, pid, v);
      }
      want[pid] = v;
    }
    freed = want.begin()->first;
    {
      epoch::Guard g;
      ASSERT_TRUE(pc->free(freed, view(*pc, freed, g), g)->is_installed());
    }
    want.erase(freed);
    ASSERT_TRUE(flush(*pc));
    close(pc);
  }
  auto pc = db.start();
  ASSERT_TRUE(pc) << pc.error().debug();
  ASSERT_EQ(snapshot_files(db.dir).size(), 1u);
  const Snapshot snap = read_snapshot(db.config).value();
  ASSERT_TRUE(snap.stable_lsn.has_value());
  EXPECT_EQ((*pc)->max.next, snap.pt.size());
  EXPECT_TRUE((*pc)->recovered);
  EXPECT_EQ((*pc)->idgen->load(), 200u);
  for (const auto& [pid, v] : want) EXPECT_EQ(read_value(**pc, pid), v) << pid;
  {
    epoch::Guard g;
    Page* p = (*pc)->table.load(freed, g).as_raw();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is_free());
    ASSERT_EQ(p->cache_infos.size(), 1u);
    EXPECT_EQ(p->cache_infos[0].log_size, 32u);
  }
  EXPECT_EQ(allocate(**pc, Update(leaf_with("again"))), freed);
  ASSERT_TRUE(flush(**pc));
  close(*pc);

  // Nothing new in the log: the snapshot file stays as it is.
  auto snapshot_before = snapshot_files(db.dir);
  auto again = db.start().value();
  EXPECT_EQ(read_value(*again, freed), "again");
  close(again);
  auto reopened = db.start().value();
  EXPECT_EQ(read_value(*reopened, freed), "again");
  auto bytes_before = file_bytes(snapshot_files(db.dir).back());
  close(reopened);
  auto last = db.start().value();
  close(last);
  EXPECT_EQ(file_bytes(snapshot_files(db.dir).back()), bytes_before);
}

// A database with some pages, flushed and closed; returns the pages and their values.
std::map<PageId, std::string> populate(RecoveryDb& db, int pages, int round = 0) {
  std::map<PageId, std::string> want;
  auto pc = db.start().value();
  for (int p = 0; p < pages; ++p) {
    PageId pid = allocate(*pc, Update(leaf_with("x")));
    std::string v = "r" + std::to_string(round) + " p" + std::to_string(p);
    replace(*pc, pid, leaf_with(v));
    want[pid] = v;
  }
  EXPECT_TRUE(flush(*pc));
  close(pc);
  return want;
}

void expect_values(PageCache& pc, const std::map<PageId, std::string>& want) {
  for (const auto& [pid, v] : want) EXPECT_EQ(read_value(pc, pid), v) << pid;
}

TEST(Recovery, ATornTailIsZeroedAndATornSegmentAfterItToo) {
  RecoveryDb db(kSs);
  auto want = populate(db, 10);
  {
    auto pc = db.start().value();  // writes the snapshot of that log
    close(pc);
  }
  const Snapshot snap = read_snapshot(db.config).value();
  ASSERT_TRUE(snap.active_segment.has_value());
  const LogOffset seg = *snap.active_segment;
  const LogOffset end = seg + static_cast<LogOffset>(*snap.stable_lsn % kSs);
  ASSERT_LT(end + 100, seg + kSs);
  // Half a message after the end, the segment's last byte, and a segment far beyond a gap.
  put_bytes(db.dir / "db", end, std::vector<std::uint8_t>(60, 0x5a));
  put_bytes(db.dir / "db", seg + kSs - 1, {0xab});
  const LogOffset far = seg + 2 * kSs;
  // Its header records what was stable when it began: up to the end of the log.
  auto header = SegmentHeader::encode(*snap.stable_lsn - *snap.stable_lsn % kSs + 5 * kSs, *snap.stable_lsn - 1);
  put_bytes(db.dir / "db", far, std::vector<std::uint8_t>(header.begin(), header.end()));
  put_bytes(db.dir / "db", far + SEG_HEADER_LEN, std::vector<std::uint8_t>(100, 0x77));

  LogCapture logs;
  auto pc = db.start();
  ASSERT_TRUE(pc) << pc.error().debug();
  expect_values(**pc, want);
  auto bytes = file_bytes(db.dir / "db");
  ASSERT_GE(bytes.size(), seg + kSs);
  for (LogOffset i = end; i < seg + kSs - 1; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[seg + kSs - 1], 0xab);
  for (LogOffset i = far; i < std::min<LogOffset>(bytes.size(), far + kSs); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(logs.count_prefix(Level::Debug, "zeroing the end of the recovered segment at lsn"), 1u);
  EXPECT_EQ(logs.count_prefix(Level::Debug, "zeroing torn segment at lsn"), 1u);
  // The cut is reported: where the log ends, the bytes (60 after the end, the last byte of
  // the segment is kept; 20 + 100 of the far segment), the intact messages and the whole
  // segments it drops.
  EXPECT_EQ(logs.count(Level::Warn, "vosk::pagecache::snapshot",
                       fmt::format("the log now ends at lsn {}: cutting a torn tail of 180 bytes and 0 intact "
                                   "messages after it, 1 whole segments and 0 blob files",
                                   *snap.stable_lsn)),
            1u);
  // The log goes on where it ended.
  PageId pid = allocate(**pc, Update(leaf_with("after")));
  ASSERT_TRUE(flush(**pc));
  close(*pc);
  auto reopened = db.start().value();
  expect_values(*reopened, want);
  EXPECT_EQ(read_value(*reopened, pid), "after");
}

// Bytes that are not zero above the end of a log that its snapshot proves (bit rot in the
// zeroed rest of a closed log's segment) are no torn tail: the open serves everything,
// zeroes them and says so, with their count, in its own warning; a cut warning appears
// only once an intact message lies after the end.
TEST(Recovery, StrayBytesAboveTheEndThatTheSnapshotProvesAreZeroedAndNamed) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> bytes;  // offset after the end, value
    std::string warning;  // {} the stable lsn
  };
  const std::vector<Case> cases = {
      {"one flipped bit",
       {{300, 0x10}},
       "the log ends at lsn {} as its snapshot records: zeroing 1 bytes after it that hold no intact message"},
      {"a run and a byte", {{40, 0xff}, {41, 0x01}, {900, 0x80}},
       "the log ends at lsn {} as its snapshot records: zeroing 3 bytes after it that hold no intact message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecoveryDb db(kSs);
    auto want = populate(db, 10);
    {
      auto pc = db.start().value();  // writes the snapshot of that log
      close(pc);
    }
    const Snapshot snap = read_snapshot(db.config).value();
    ASSERT_TRUE(snap.active_segment.has_value());
    const LogOffset end = *snap.active_segment + static_cast<LogOffset>(*snap.stable_lsn % kSs);
    ASSERT_LT(end + 1000, *snap.active_segment + kSs);
    for (const auto& [at, v] : c.bytes) put_bytes(db.dir / "db", end + at, {v});

    LogCapture logs;
    auto pc = db.start();
    ASSERT_TRUE(pc) << pc.error().debug();
    expect_values(**pc, want);
    const auto bytes = file_bytes(db.dir / "db");
    for (const auto& [at, v] : c.bytes) EXPECT_EQ(bytes[end + at], 0) << at;
    EXPECT_EQ(logs.count(Level::Warn, "vosk::pagecache::snapshot",
                         fmt::format(fmt::runtime(c.warning), *snap.stable_lsn)),
              1u);
    EXPECT_EQ(logs.count_prefix(Level::Warn, "the log now ends at lsn "), 0u);
    close(*pc);
    LogCapture again;
    auto reopened = db.start();
    ASSERT_TRUE(reopened) << reopened.error().debug();
    expect_values(**reopened, want);
    EXPECT_EQ(again.count_prefix(Level::Warn, "the log "), 0u);
  }
}

// The file calls of an open, in order: which file, what, where and how much.
struct FileCall {
  std::string path;
  enum Op { Open, Write, Sync } op;
  std::uint64_t offset = 0, len = 0;
};
// Records the opens, writes and syncs of a database, in the order they completed.
struct RecordingIo : FileIo {
  std::mutex mu;
  std::map<int, std::string> paths;  // guarded by mu
  std::vector<FileCall> calls;       // guarded by mu

  void record(int fd, FileCall::Op op, std::uint64_t offset = 0, std::uint64_t len = 0) {
    std::lock_guard<std::mutex> g(mu);
    auto it = paths.find(fd);
    calls.push_back(FileCall{it == paths.end() ? std::string() : it->second, op, offset, len});
  }
  int open(const char* path, int flags, mode_t mode) override {
    int fd = FileIo::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(mu);
      paths[fd] = path;
      calls.push_back(FileCall{path, FileCall::Open});
    }
    return fd;
  }
  ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) override {
    record(fd, FileCall::Write, static_cast<std::uint64_t>(offset), len);
    return FileIo::pwrite(fd, buf, len, offset);
  }
  int fsync(int fd) override {
    record(fd, FileCall::Sync);
    return FileIo::fsync(fd);
  }
  int fdatasync(int fd) override {
    record(fd, FileCall::Sync);
    return FileIo::fdatasync(fd);
  }
  std::vector<FileCall> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(calls, {});
  }
};

// Recovery's own writes survive a crash between any two of them: a torn segment gets the
// freed segment's header, synced, before its zeros; the blob files that a new snapshot is
// the first to name, and the blobs folder, are synced before the snapshot is written.
TEST(Recovery, ItsOwnWritesAreOrderedForACrash) {
  RecoveryDb db(kSs);
  auto want = populate(db, 4);
  // A page whose leaf lives in a blob file, and the end of the log torn by a far segment.
  PageId big = 0;
  {
    auto pc = db.start().value();
    big = allocate(*pc, Update(leaf_with(std::string(3000, 'b'))));
    ASSERT_TRUE(flush(*pc));
    close(pc);
  }
  // As a writer leaves it that stopped without a clean close's snapshot.
  for (const fs::path& f : snapshot_files(db.dir)) fs::remove(f);
  std::vector<fs::path> blobs;
  for (const auto& e : fs::directory_iterator(db.dir / "blobs")) blobs.push_back(e.path());
  ASSERT_FALSE(blobs.empty());
  const auto bytes = file_bytes(db.dir / "db");
  const LogOffset far = (bytes.size() + kSs - 1) / kSs * kSs + kSs;
  auto header = SegmentHeader::encode(static_cast<Lsn>(far + 4 * kSs), -1);
  put_bytes(db.dir / "db", far, std::vector<std::uint8_t>(header.begin(), header.end()));
  put_bytes(db.dir / "db", far + SEG_HEADER_LEN, std::vector<std::uint8_t>(100, 0x77));

  auto io = std::make_shared<RecordingIo>();
  db.config.file_io(io);
  {
    auto pc = db.start();
    ASSERT_TRUE(pc) << pc.error().debug();
    EXPECT_EQ(read_value(**pc, big), std::string(3000, 'b'));
    expect_values(**pc, want);
    close(*pc);
  }
  const std::vector<FileCall> calls = io->take();
  const auto first = [&](auto&& match) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (match(calls[i])) return i;
    }
    return calls.size();
  };
  const std::string db_path = (db.dir / "db").string();
  const std::size_t snapshot_at =
      first([](const FileCall& c) { return c.op == FileCall::Open && c.path.ends_with(".generating"); });
  ASSERT_LT(snapshot_at, calls.size()) << "no snapshot was written";
  for (const fs::path& b : blobs) {
    EXPECT_LT(first([&](const FileCall& c) { return c.op == FileCall::Sync && c.path == b.string(); }), snapshot_at)
        << b;
  }
  EXPECT_LT(first([&](const FileCall& c) { return c.op == FileCall::Sync && c.path == (db.dir / "blobs").string(); }),
            snapshot_at);
  const std::size_t header_at = first([&](const FileCall& c) {
    return c.op == FileCall::Write && c.path == db_path && c.offset == far && c.len == SEG_HEADER_LEN;
  });
  ASSERT_LT(header_at, calls.size()) << "the torn segment got no freed header";
  const std::size_t zeros_at = first([&](const FileCall& c) {
    return c.op == FileCall::Write && c.path == db_path && c.offset <= far + SEG_HEADER_LEN &&
           c.offset + c.len > far + SEG_HEADER_LEN;
  });
  ASSERT_LT(zeros_at, calls.size());
  EXPECT_LT(header_at, zeros_at);
  bool synced_between = false;
  for (std::size_t i = header_at; i < zeros_at; ++i) {
    synced_between |= calls[i].op == FileCall::Sync && calls[i].path == db_path;
  }
  EXPECT_TRUE(synced_between) << "the freed header was not synced before the zeros";
  // Nothing ever wrote the torn segment from its first byte on in one write.
  EXPECT_EQ(first([&](const FileCall& c) {
              return c.op == FileCall::Write && c.path == db_path && c.offset == far && c.len > SEG_HEADER_LEN;
            }),
            calls.size());
}

TEST(Recovery, BlobsBeyondTheStableLsnAreRemoved) {
  RecoveryDb db(kSs);
  auto want = populate(db, 3);
  {
    auto pc = db.start().value();
    close(pc);
  }
  const Lsn stable = *read_snapshot(db.config).value().stable_lsn;
  const fs::path blobs = db.dir / "blobs";
  for (Lsn l : {stable + 5000, stable, stable - 1}) std::ofstream(blobs / std::to_string(l)) << "x";
  std::ofstream(blobs / "not-a-number") << "x";
  LogCapture logs;
  auto pc = db.start();
  ASSERT_TRUE(pc) << pc.error().debug();
  EXPECT_FALSE(fs::exists(blobs / std::to_string(stable + 5000)));
  EXPECT_FALSE(fs::exists(blobs / std::to_string(stable)));
  EXPECT_TRUE(fs::exists(blobs / std::to_string(stable - 1)));
  EXPECT_TRUE(fs::exists(blobs / "not-a-number"));
  EXPECT_EQ(logs.count_prefix(Level::Warn, "blobs directory contains unparsable path"), 1u);
  EXPECT_EQ(logs.count_prefix(Level::Warn, "removing 2 blobs that have a higher lsn than our stable log"), 1u);
  expect_values(**pc, want);
}

TEST(Recovery, ALeftoverTemporarySnapshotIsIgnored) {
  RecoveryDb db(kSs);
  auto want = populate(db, 4);
  {
    auto pc = db.start().value();
    close(pc);
  }
  std::ofstream(db.dir / "snap.7FFFFFFFFFFFFFFF.generating") << "half a snapshot";
  std::ofstream(db.dir / "snap.7FFFFFFFFFFFFFFF.old") << "not a snapshot";
  auto pc = db.start();
  ASSERT_TRUE(pc) << pc.error().debug();
  expect_values(**pc, want);
  EXPECT_TRUE(fs::exists(db.dir / "snap.7FFFFFFFFFFFFFFF.old"));
}

// Whatever is damaged, a failed start leaves `db`, the snapshot and the blobs as they were.
TEST(Recovery, DamageIsCorruptionAndChangesNothing) {
  struct Case {
    const char* what;
    // Damages the database; `seg`/`stable` are the snapshot's active segment and stable lsn,
    // `lid` the offset of a message in the active segment below the stable lsn.
    void (*damage)(const fs::path& dir, LogOffset lid);
  } cases[] = {
      {"a snapshot with a bad checksum",
       [](const fs::path& dir, LogOffset) {
         auto f = snapshot_files(dir).back();
         auto b = file_bytes(f);
         b[3] ^= 1;
         put_bytes(f, 0, b);
       }},
      {"a truncated snapshot",
       [](const fs::path& dir, LogOffset) { fs::resize_file(snapshot_files(dir).back(), 15); }},
      // The log ends before what the snapshot says is stable: zeroing from there would
      // destroy the messages that the snapshot still needs.
      {"a damaged message below the stable lsn", [](const fs::path& dir, LogOffset lid) { put_bytes(dir / "db", lid + 9, {0xee}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecoveryDb db(kSs);
    auto want = populate(db, 12);
    LogOffset lid = 0;
    {
      auto pc = db.start().value();
      epoch::Guard g;
      lid = pc->table.load(want.rbegin()->first, g)->cache_infos.front().pointer.lid();
      close(pc);
    }
    const Snapshot snap = read_snapshot(db.config).value();
    ASSERT_TRUE(snap.active_segment);
    ASSERT_EQ(lid / kSs * kSs, *snap.active_segment);
    std::ofstream(db.dir / "blobs" / std::to_string(*snap.stable_lsn + 1)) << "stale";
    c.damage(db.dir, lid);
    const auto db_before = file_bytes(db.dir / "db");
    const auto snap_before = file_bytes(snapshot_files(db.dir).back());
    auto pc = db.start();
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error(), Error::corruption());
    EXPECT_EQ(file_bytes(db.dir / "db"), db_before);
    EXPECT_EQ(file_bytes(snapshot_files(db.dir).back()), snap_before);
    EXPECT_TRUE(fs::exists(db.dir / "blobs" / std::to_string(*snap.stable_lsn + 1)));
  }
}

// A blob file that is gone is Corruption while the recovered state still names it (a page
// whose fragment it is), and nothing when a later write replaced that fragment (the engine
// removes such blobs itself, once later segments' headers prove the replacing write
// durable); the database is not changed when it is refused.
TEST(Recovery, AMissingBlobIsCorruptionOnlyWhileItsPageNeedsIt) {
  RecoveryDb made(kSs);
  PageId live = 0, replaced = 0;
  Lsn live_blob = 0, replaced_blob = 0;
  {
    auto pc = made.start().value();  // an empty database: no snapshot is written
    live = allocate(*pc, Update(leaf_with("x")));
    replace(*pc, live, leaf_with(std::string(1500, 'A')));
    replaced = allocate(*pc, Update(leaf_with("x")));
    replace(*pc, replaced, leaf_with(std::string(1500, 'B')));
    {
      epoch::Guard g;
      live_blob = pc->table.load(live, g)->cache_infos.front().pointer.blob_lsn();
      replaced_blob = pc->table.load(replaced, g)->cache_infos.front().pointer.blob_lsn();
    }
    replace(*pc, replaced, leaf_with("inline again"));
    ASSERT_TRUE(flush(*pc));
    // More log, flushed as it goes: the headers of the segments it starts record all of
    // the above as stable.
    for (int i = 0; i < 60; ++i) {
      replace(*pc, allocate(*pc, Update(leaf_with("x"))), leaf_with(std::string(200, 'f')));
      ASSERT_TRUE(flush(*pc));
    }
    close(pc);
  }
  // As a writer leaves it that stopped without the snapshot of a clean close: the next open
  // applies the whole log, and meets the blob pointers.
  ASSERT_FALSE(snapshot_files(made.dir).empty());
  for (const fs::path& f : snapshot_files(made.dir)) fs::remove(f);
  for (const bool needed : {false, true}) {
    SCOPED_TRACE(needed ? "the blob of a page's fragment" : "the blob of a replaced fragment");
    RecoveryDb db(kSs);
    fs::remove_all(db.dir);
    fs::copy(made.dir, db.dir, fs::copy_options::recursive);
    const Lsn gone = needed ? live_blob : replaced_blob;
    ASSERT_TRUE(fs::remove(db.dir / "blobs" / std::to_string(gone)));
    const auto before = file_bytes(db.dir / "db");
    auto pc = db.start();
    if (needed) {
      ASSERT_FALSE(pc);
      EXPECT_EQ(pc.error(), Error::corruption(DiskPointer::new_blob(0, gone)));
      EXPECT_EQ(file_bytes(db.dir / "db"), before);
      EXPECT_TRUE(snapshot_files(db.dir).empty());
    } else {
      ASSERT_TRUE(pc) << pc.error().debug();
      EXPECT_EQ(read_value(**pc, live), std::string(1500, 'A'));
      EXPECT_EQ(read_value(**pc, replaced), "inline again");
    }
  }
}

// A cache too small to build is a setting refused before an open writes anything: the
// free segments of the database are not zeroed, nothing is recovered.
TEST(Recovery, ACacheTooSmallIsRefusedBeforeAnythingIsWritten) {
  RecoveryDb db(kSs);
  auto want = populate(db, 6);
  db.config.cache_capacity(255);
  const auto before = file_bytes(db.dir / "db");
  const auto snaps_before = snapshot_files(db.dir);
  const std::string text = "Unsupported: Please configure the cache capacity to be at least 256 bytes";
  auto pc = db.start();
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().display(), text);
  auto opened = db.config.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), text);
  EXPECT_EQ(file_bytes(db.dir / "db"), before);
  EXPECT_EQ(snapshot_files(db.dir), snaps_before);
  db.config.cache_capacity(256);
  auto started = db.start();
  ASSERT_TRUE(started) << started.error().debug();
  expect_values(**started, want);
}

// Fails every pwrite with `fail` while it is set.
struct FailingPwriteIo : FileIo {
  std::atomic<int> fail{0};
  ssize_t pwrite(int fd, const void* b, size_t n, off_t off) override {
    if (fail.load() != 0) {
      errno = fail.load();
      return -1;
    }
    return FileIo::pwrite(fd, b, n, off);
  }
};

// A start that cannot write (the tail's zeroing, the snapshot) fails with the system's
// error and loses nothing: the next start recovers the same pages.
TEST(Recovery, AStartThatCannotWriteFailsAndLosesNothing) {
  for (int code : {EIO, ENOSPC}) {
    SCOPED_TRACE(code);
    RecoveryDb db(kSs);
    auto want = populate(db, 8);
    const auto snaps_before = snapshot_files(db.dir);
    {
      auto io = std::make_shared<FailingPwriteIo>();
      io->fail = code;
      db.config.file_io(io);
      auto pc = db.start();
      db.config.file_io(FileIo::real());
      ASSERT_FALSE(pc);
      ASSERT_TRUE(pc.error().is_io()) << pc.error().debug();
      EXPECT_EQ(pc.error().io_error().raw_os_error(), code);
    }
    EXPECT_EQ(snapshot_files(db.dir), snaps_before);
    auto pc = db.start();
    ASSERT_TRUE(pc) << pc.error().debug();
    expect_values(**pc, want);
  }
}

// ---- the crash loop ----

// The child learns VOSK_RECOVERY_CHILD_DIR, _FD and _BASE.
constexpr const char* kChildPrefix = "VOSK_RECOVERY_CHILD_";
constexpr PageId kPages = 24;
constexpr std::uint64_t kCrashSs = 8192;

struct Ack {
  PageId pid;  // 0: the child is about to open the database
  std::uint64_t version;
};

// "<version>:" then padding; some values are large enough to be blobs.
std::string versioned(std::uint64_t version) {
  std::string v = std::to_string(version) + ":";
  if (version % 7 == 0) v += std::string(2500, 'B');
  return v;
}
std::uint64_t version_of(const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); }

TEST(RecoveryCrashChild, WriteAndAcknowledge) {
  const auto env = testing::crash_child_env(kChildPrefix);
  if (!env) GTEST_SKIP() << "runs only as the child of RecoveryCrash";
  std::uint64_t version = env->base;
  RecoveryDb db(kCrashSs, env->dir);
  db.owns = false;
  const auto send = [&](Ack a) { testing::send_message(env->fd, a); };
  send(Ack{0, 0});
  auto started = db.start();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
    std::abort();
  }
  Arc<PageCache> pc = *started;
  // The flusher rolls, cleans segments (relocating pages under the writer) and syncs.
  Flusher flusher("log flusher", pc, 2);
  while (pc->max.next < 2 + kPages) allocate(*pc, Update(leaf_with("0:")));
  std::mt19937_64 rng(version);
  std::vector<Ack> pending;
  for (std::uint64_t i = 0;; ++i) {
    const PageId pid = 2 + rng() % kPages;
    ++version;
    if (i % 3 == 0) {
      link_value(*pc, pid, versioned(version));
    } else {
      replace(*pc, pid, leaf_with(versioned(version)));
    }
    pending.push_back(Ack{pid, version});
    if (i % 4 == 0) {
      if (!flush(*pc)) std::abort();
      for (const Ack& a : pending) send(a);
      pending.clear();
    }
  }
}

TEST(RecoveryCrash, EveryReopenHoldsEveryAcknowledgedUpdate) {
  int rounds = 12;
  if (const char* r = std::getenv("VOSK_RECOVERY_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  RecoveryDb db(kCrashSs);
  std::mt19937 rng(777);
  std::map<PageId, std::uint64_t> acked;
  std::size_t total_acks = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    testing::CrashChild<Ack> child("RecoveryCrashChild.WriteAndAcknowledge", kChildPrefix, db.dir.string(),
                                   std::uint64_t(round + 1) * 1'000'000'000);
    ASSERT_TRUE(child.started());
    // Killed while it opens (recovery, the snapshot write) or while it writes.
    Ack a{};
    ASSERT_TRUE(child.read(a));
    ASSERT_EQ(a.pid, 0u);
    bool got_first = false;
    if (round % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
    } else {
      child.readable(30'000);
      if (child.read(a)) {
        acked[a.pid] = std::max(acked[a.pid], a.version);
        ++total_acks;
        got_first = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60'000));
    }
    const int status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    if (round % 3 != 0) {
      ASSERT_TRUE(got_first) << "the child acknowledged nothing";
    }
    while (child.read(a)) {
      acked[a.pid] = std::max(acked[a.pid], a.version);
      ++total_acks;
    }

    auto pc = db.start();
    ASSERT_TRUE(pc) << pc.error().debug();
    for (const auto& [pid, version] : acked) {
      auto v = read_value(**pc, pid);
      ASSERT_TRUE(v.has_value()) << "pid " << pid;
      ASSERT_GE(version_of(*v), version) << "pid " << pid << " lost its update " << version;
    }
    close(*pc);
  }
  std::printf("crash rounds: %d, acknowledged updates: %zu\n", rounds, total_acks);
  EXPECT_GT(total_acks, 0u);
}

}  // namespace
}  // namespace vosk
