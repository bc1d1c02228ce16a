/*
 * Tests the page-cache snapshot: its byte encoding, how log messages are applied to a page table,
 * the checks a recovered snapshot must pass, and how snapshot files are written, found, read and
 * cleaned up on disk. The format tests build snapshots by hand and compare exact bytes and round
 * trips through serialize and deserialize. The file tests run in a fresh temporary directory with
 * 4096-byte segments. They also inject faults through a FileIo subclass to see which files survive
 * a failed or interrupted write.
 */
#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/src/crc32.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/tests/support/log_capture.h"
#include "engine/tests/support/temp_log.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::LogCapture;

// Log target under which the snapshot code's messages are counted.
constexpr std::string_view kTarget = "vosk::pagecache::snapshot";

// Reads the whole file as raw bytes, to measure or inspect what was written.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and writes the bytes, used to plant hand-made or damaged snapshot files.
void put_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file form of `data`: the data, its length and its checksum.
std::vector<std::uint8_t> with_trailer(std::vector<std::uint8_t> data) {
  // The length and the CRC are appended low byte first; e.g. {7} becomes 13 bytes: 7, then 1 and
  // seven zeros, then four CRC bytes.
  const std::uint64_t len = data.size();
  const std::uint32_t crc = crc32(data);
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return data;
}

// The inline pointer's offset equals the lsn, which check_recovered requires of every fragment.
SnapshotFragment frag(Lsn lsn, std::uint64_t size = 11) {
  return SnapshotFragment{lsn, DiskPointer::new_inline(static_cast<LogOffset>(lsn)), size};
}

// Stable lsn 5000 is 0x1388, hence the file name snap.0000000000001388 in the file tests. Page 3's
// blob base at 4200 lies in the second 4096-byte segment, which the active segment 4096 points at.
Snapshot sample() {
  Snapshot s;
  s.stable_lsn = 5000;
  s.active_segment = 4096;
  s.pt.push_back(PageState::Present{frag(20), {}});
  s.pt.push_back(PageState::Present{frag(40), {frag(60, 9), frag(80, 300)}});
  s.pt.push_back(PageState::Free{100, DiskPointer::new_inline(100)});
  s.pt.push_back(PageState::Present{{4200, DiskPointer::new_blob(4200, 4200), 40}, {}});
  return s;
}

class SnapshotFiles : public ::testing::Test {
 protected:
  // Each test gets its own directory; segment_size 4096 is the alignment the file and recovery
  // checks use.
  void SetUp() override {
    dir = narvo::test::make_temp_dir("vosk-snapshot");
    config.path(dir).segment_size(4096);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Sorted so that comparisons do not depend on directory iteration order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  Config config;
};

// ---- the encoding ----

TEST(SnapshotFormat, LayoutOfTheDataPart) {
  Snapshot empty;
  // Nine zero bytes: an 8-byte code of 0 for no stable lsn, then one byte 0 for no active segment.
  EXPECT_EQ(empty.serialize(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(empty.debug(), "Snapshot { stable_lsn: None, active_segment: None, pt: [] }");

  struct Case {
    std::optional<Lsn> stable;
    std::uint64_t code;
  } codes[] = {{std::nullopt, 0}, {0, 1}, {41, 42}, {-5, static_cast<std::uint64_t>(-5)}};
  for (const Case& c : codes) {
    Snapshot s;
    s.stable_lsn = c.stable;
    auto bytes = s.serialize();
    std::uint64_t got = 0;
    // The code is read back low byte first from the first eight bytes.
    for (int i = 0; i < 8; ++i) got |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
    EXPECT_EQ(got, c.code);
    EXPECT_EQ(Snapshot::deserialize(bytes).value(), s);
  }

  Snapshot s;
  s.stable_lsn = 0;
  s.active_segment = 0;
  s.pt.push_back(PageState::Present{frag(20, 7), {}});
  s.pt.push_back(PageState::Free{30, DiskPointer::new_inline(30)});
  // Each entry starts with a byte that is 0 for Free or 1 plus the frag count for Present. Then
  // come an 8-byte lsn, a pointer tag (0 for inline), the offset and, for fragments only, the
  // size.
  EXPECT_EQ(s.serialize(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1,  // code 1, active 0 + 1
                                                      1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 20, 7,  // Present, 0 frags
                                                      0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 30}));  // Free
  EXPECT_EQ(s.pt[0].debug(), "Present { base: (20, Inline(20), 7), frags: [] }");
  EXPECT_EQ(s.pt[1].debug(), "Free(30, Inline(30))");
  EXPECT_EQ(PageState().debug(), "Uninitialized");

  EXPECT_EQ(Snapshot::deserialize(sample().serialize()).value(), sample());
}

// The threadsafe style re-runs the test binary for each death check instead of forking the current
// process.
TEST(SnapshotFormat, FragCountsAndWhatCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Snapshot s;
  s.stable_lsn = 1;
  PageState::Present p{frag(20), {}};
  // The base plus 254 frags gives 255 fragments, so the count byte at index 9, right after the
  // 9-byte header, is 255.
  for (int i = 0; i < 254; ++i) p.frags.push_back(frag(40 + i));
  s.pt.push_back(p);
  auto bytes = s.serialize();
  EXPECT_EQ(bytes[9], 255);
  EXPECT_EQ(Snapshot::deserialize(bytes).value(), s);
  // A 256th fragment cannot fit in the count byte, so serialize aborts.
  s.pt[0].present().frags.push_back(frag(9000));
  EXPECT_DEATH((void)s.serialize(), "tried to serialize");
  // An Uninitialized page has no encoding, and serializing one aborts with its name in the
  // message.
  s.pt[0] = PageState();
  EXPECT_DEATH((void)s.serialize(), "tried to serialize Uninitialized");
}

TEST(SnapshotFormat, DamagedDataIsCorruption) {
  const std::vector<std::uint8_t> good = sample().serialize();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"shorter than the code", {1, 0, 0, 0, 0, 0, 0}},
      {"no active segment varint", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"a free entry without its pointer", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a free entry cut in its lsn", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0}},
      {"a present entry without its size", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 20}},
      {"an unknown pointer tag", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 7, 20, 7}},
      {"a frag cut in its lsn", {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 20, 0, 0, 0, 0, 0, 0, 0, 0, 20, 7, 40, 0}},
      {"the sample without its last byte", {good.begin(), good.end() - 1}},
  };
  // Every truncation or unknown tag must come back as the corruption error, never as a partly
  // filled snapshot.
  for (const Case& c : cases) {
    auto r = Snapshot::deserialize(c.data);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), Error::corruption()) << c.what;
  }
  // Frags stop early, without error, where the data ends.
  auto r = Snapshot::deserialize(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 20, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           20, 7, 40, 0, 0, 0, 0, 0, 0, 0, 0, 40, 3});
  // The count byte 5 promises four frags after the base, but only one (lsn 40, size 3) is present,
  // and it is kept.
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->pt.size(), 1u);
  EXPECT_EQ(r->pt[0].present().frags, (std::vector<SnapshotFragment>{{40, DiskPointer::new_inline(40), 3}}));
}

// ---- the application of the log ----

TEST(SnapshotApply, EachKindOfMessage) {
  Snapshot s;
  const auto ptr = [](Lsn l) { return DiskPointer::new_inline(static_cast<LogOffset>(l)); };
  // Replacing page 2 in an empty table grows the table to three entries, with pages 0 and 1 left
  // Uninitialized.
  ASSERT_TRUE(s.apply(LogKind::Replace, 2, 20, ptr(20), 11));
  ASSERT_EQ(s.pt.size(), 3u);
  EXPECT_TRUE(s.pt[0].is_uninitialized() && s.pt[1].is_uninitialized());
  // A link whose lsn is newer than the base is appended as a frag.
  ASSERT_TRUE(s.apply(LogKind::Link, 2, 40, ptr(40), 9));
  EXPECT_EQ(s.pt[2].present().frags.size(), 1u);

  LogCapture logs;
  ASSERT_TRUE(s.apply(LogKind::Link, 2, 40, ptr(40), 9));  // not newer than the last frag
  // Lsn 30 is older than the frag at 40, so it is skipped as well.
  ASSERT_TRUE(s.apply(LogKind::Link, 2, 30, ptr(30), 9));
  EXPECT_EQ(s.pt[2].present().frags.size(), 1u);
  // Each skipped link writes its own debug message.
  EXPECT_EQ(logs.count_prefix(Level::Debug, "skipping merging item"), 2u);

  // A link of an unseen page beyond the table adds placeholders below it, not itself.
  ASSERT_TRUE(s.apply(LogKind::Link, 6, 50, ptr(50), 9));
  // Page 6 would need seven entries, but only ids 0 to 5 exist afterwards.
  EXPECT_EQ(s.pt.size(), 6u);
  EXPECT_TRUE(s.pt[5].is_uninitialized());
  ASSERT_TRUE(s.apply(LogKind::Link, 1, 55, ptr(55), 9));  // dangling inside the table
  // A link to an Uninitialized page does not turn it into Present.
  EXPECT_TRUE(s.pt[1].is_uninitialized());

  // Free drops the base and frags and keeps only the lsn and pointer; the size is not stored.
  ASSERT_TRUE(s.apply(LogKind::Free, 2, 60, ptr(60), 32));
  EXPECT_EQ(s.pt[2], PageState(PageState::Free{60, ptr(60)}));
  // A Replace after a Free makes the page Present again with no frags.
  ASSERT_TRUE(s.apply(LogKind::Replace, 2, 70, ptr(70), 12));
  EXPECT_EQ(s.pt[2], PageState(PageState::Present{{70, ptr(70), 12}, {}}));

  // Skip and Corrupted messages cannot change a page, and applying them is corruption.
  for (LogKind k : {LogKind::Skip, LogKind::Corrupted}) {
    EXPECT_EQ(s.apply(k, 2, 80, ptr(80), 1).error(), Error::corruption());
  }
  // A page id of 2^50 is rejected as corruption rather than growing the table to that size.
  EXPECT_EQ(s.apply(LogKind::Replace, std::uint64_t{1} << 50, 90, ptr(90), 1).error(), Error::corruption());
}

TEST(SnapshotCheck, WhatALoadableSnapshotMustHold) {
  const std::uint64_t ss = 4096;
  // The third argument is the log file's length, and the sample passes with 8192 and also with
  // nullopt.
  EXPECT_TRUE(check_recovered(sample(), ss, 8192));
  EXPECT_TRUE(check_recovered(sample(), ss, std::nullopt));
  EXPECT_TRUE(check_recovered(Snapshot{}, ss, 0));
  // The active segment may be the one just past the end of the file.
  Snapshot at_end = sample();
  // Dropping page 3 removes the only base in segment 4096, so a file of exactly 4096 bytes is
  // accepted with active segment 4096.
  at_end.pt.resize(3);
  EXPECT_TRUE(check_recovered(at_end, ss, 4096));

  struct Case {
    const char* what;
    void (*change)(Snapshot&);
    // Cases that leave this out are checked against an 8192-byte file.
    std::uint64_t file_len = 8192;
  } cases[] = {
      {"pages without a stable lsn", [](Snapshot& s) { s.stable_lsn.reset(); }},
      {"a negative stable lsn", [](Snapshot& s) { s.stable_lsn = -3; }},
      {"a stable lsn the log cannot go on from",
       [](Snapshot& s) { s.stable_lsn = std::numeric_limits<Lsn>::max() - 37; }},
      {"an unaligned active segment", [](Snapshot& s) { s.active_segment = 100; }},
      {"an active segment above the stable lsn's", [](Snapshot& s) { s.active_segment = 8192; }},
      {"a fragment at or above the stable lsn", [](Snapshot& s) { s.pt[0] = PageState::Present{frag(5000), {}}; }},
      {"a fragment whose offset disagrees with its lsn",
       [](Snapshot& s) { s.pt[0] = PageState::Present{{30, DiskPointer::new_inline(31), 1}, {}}; }},
      {"a fragment in a segment header",
       [](Snapshot& s) { s.pt[0] = PageState::Present{{4100, DiskPointer::new_inline(4), 1}, {}}; }},
      {"a fragment with a lsn below its offset",
       [](Snapshot& s) { s.pt[0] = PageState::Present{{30, DiskPointer::new_inline(4096 + 30), 1}, {}}; }},
      {"two bases in one segment",
       [](Snapshot& s) { s.pt[2] = PageState::Free{4096 + 100, DiskPointer::new_inline(100)}; }},
      {"a fragment beyond the file",
       [](Snapshot& s) { s.pt[0] = PageState::Present{{4050, DiskPointer::new_inline(12242), 1}, {}}; },
       8192},
      {"a page id without a state", [](Snapshot& s) { s.pt.emplace_back(); }},
  };
  // Each case changes a fresh sample, so exactly one rule is broken at a time.
  for (const Case& c : cases) {
    Snapshot s = sample();
    c.change(s);
    auto r = check_recovered(s, ss, c.file_len);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), Error::corruption()) << c.what;
  }
}

// ---- the files ----

TEST_F(SnapshotFiles, NamesAndTheFirstWrite) {
  // The name is "snap." plus 16 uppercase hex digits of the stable lsn; none gives all zeros and
  // -1 gives its two's-complement pattern.
  EXPECT_EQ(snapshot_file_name(std::nullopt), "snap.0000000000000000");
  EXPECT_EQ(snapshot_file_name(0x2a), "snap.000000000000002A");
  EXPECT_EQ(snapshot_file_name(-1), "snap.FFFFFFFFFFFFFFFF");
  // Names are recognized only with exactly 16 uppercase hex digits, no suffix and nothing before
  // "snap.".
  for (const char* good : {"snap.0000000000000000", "snap.00000000ABCDEF12"}) EXPECT_TRUE(is_snapshot_file_name(good));
  for (const char* bad : {"snap.", "snap.000000000000002a", "snap.000000000000002A.generating",
                          "snap.000000000000002A.bak", "snap.00000000000002A", "xsnap.000000000000002A"}) {
    EXPECT_FALSE(is_snapshot_file_name(bad)) << bad;
  }

  LogCapture logs;
  // With no snapshot file, read returns an empty snapshot rather than an error.
  EXPECT_EQ(read_snapshot(config).value(), Snapshot{});
  EXPECT_EQ(logs.count(Level::Debug, kTarget, "no previous snapshot found"), 1u);

  ASSERT_TRUE(write_snapshot(config, Snapshot{}));
  // 21 bytes: the 9 data bytes, an 8-byte length and a 4-byte CRC.
  EXPECT_EQ(file_bytes(dir / "snap.0000000000000000").size(), 21u);
  ASSERT_TRUE(write_snapshot(config, sample()));
  // Writing the newer snapshot removes the older file and logs the removal.
  EXPECT_EQ(names(), (std::vector<std::string>{"snap.0000000000001388"}));
  EXPECT_EQ(logs.count(Level::Debug, kTarget, fmt::format("removing old snapshot file \"{}\"",
                                                          (dir / "snap.0000000000000000").string())),
            1u);
  EXPECT_EQ(read_snapshot(config).value(), sample());
}

TEST_F(SnapshotFiles, ShortOrDamagedFilesAreCorruption) {
  LogCapture logs;
  const fs::path p = dir / "snap.0000000000000001";
  // Twelve bytes hold only a trailer and no data, so the file is reported as empty or corrupt.
  put_file(p, std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ(read_snapshot(config).error(), Error::corruption());
  EXPECT_EQ(logs.count(Level::Warn, kTarget, "empty/corrupt snapshot file found"), 1u);

  // 13 bytes with a matching checksum over one data byte pass the length test, not decoding.
  put_file(p, with_trailer({7}));
  // The CRC matches, but one byte of data cannot be decoded, so decoding reports corruption.
  EXPECT_EQ(read_snapshot(config).error(), Error::corruption());

  auto bytes = with_trailer(sample().serialize());
  // Flipping a bit in the first data byte, in byte 12 (still data) or in the last CRC byte makes
  // the stored CRC disagree with the data.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, bytes.size() - 1}) {
    auto bad = bytes;
    bad[at] ^= 0x10;
    put_file(p, bad);
    EXPECT_EQ(read_snapshot(config).error(), Error::corruption()) << at;
  }
  // One CRC warning for each of the three damaged files.
  EXPECT_EQ(logs.count(Level::Warn, kTarget, "corrupt snapshot file found, crc does not match expected"), 3u);
  // The data length field is not looked at.
  auto len_changed = bytes;
  // Size minus 12 is the lowest byte of the length field, and changing it still reads back the
  // sample.
  len_changed[bytes.size() - 12] ^= 1;
  put_file(p, len_changed);
  EXPECT_EQ(read_snapshot(config).value(), sample());
}

TEST_F(SnapshotFiles, TheNewestIsReadAndStrayFilesAreLeftAlone) {
  Snapshot older;
  older.stable_lsn = 3;
  ASSERT_TRUE(write_snapshot(config, older));
  // Written directly with a trailer, so its name (0x10) is newer than the file for lsn 3.
  put_file(dir / "snap.0000000000000010", with_trailer(sample().serialize()));
  // Left behind by an interrupted write, and files that only look like snapshots.
  put_file(dir / "snap.0000000000000099.generating", {1, 2, 3});
  put_file(dir / "snap.zzzz", {1});
  put_file(dir / "snap.00000000000000FF.bak", {1});
  // Lowercase hex is not a snapshot name, so this file is neither read nor removed.
  put_file(dir / "snap.00000000000000ff", {1});
  fs::create_directories(dir / "blobs");

  EXPECT_EQ(read_snapshot(config).value(), sample());
  auto listed = list_snapshot_files(config).value();
  std::sort(listed.begin(), listed.end());
  // Listing returns only the two correctly named files.
  EXPECT_EQ(listed, (std::vector<fs::path>{dir / "snap.0000000000000003", dir / "snap.0000000000000010"}));

  Snapshot newer = sample();
  newer.stable_lsn = 0x20;
  ASSERT_TRUE(write_snapshot(config, newer));
  // Writing 0x20 removes both older snapshot files; every stray file and the blobs directory
  // remain.
  EXPECT_EQ(names(), (std::vector<std::string>{"blobs", "snap.0000000000000020", "snap.0000000000000099.generating",
                                               "snap.00000000000000FF.bak", "snap.00000000000000ff", "snap.zzzz"}));
}

TEST_F(SnapshotFiles, AnOldFileThatCannotBeRemovedOnlyWarns) {
  // Another writer's file in the way of the cleanup: here a directory that is not empty.
  fs::create_directories(dir / "snap.0000000000000001" / "x");
  LogCapture logs;
  ASSERT_TRUE(write_snapshot(config, sample()));
  // The system's error with its code, as the engine shows every io error.
  EXPECT_EQ(logs.count(Level::Warn, "vosk::pagecache::snapshot",
                       "failed to remove old snapshot file, maybe snapshot race? Directory not empty (os error 39)"),
            1u);
  // The write succeeds even though the blocking directory, whose name is older, stays in place.
  EXPECT_EQ(read_snapshot(config).value(), sample());
}

TEST_F(SnapshotFiles, TheMissingDirectoryIsCreated) {
  // Reading creates the missing nested directory before looking for files.
  config.path(dir / "a" / "b");
  EXPECT_EQ(read_snapshot(config).value(), Snapshot{});
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

// ---- the write under faults ----

// Fails pwrite and the fsync of a file with the errno set, if any; at the fsync of a
// folder of `dir` notes which snapshot files are present.
struct SnapshotFaultsIo : FileIo {
  // The directory whose snapshot files are checked when a directory is synced.
  explicit SnapshotFaultsIo(fs::path d) : dir(std::move(d)) {}
  fs::path dir;
  // A nonzero errno value makes every pwrite fail with it.
  int fail_pwrite = 0;
  int fail_fsync = 0;
  // Set when a directory fsync is seen; the next two record which snapshot files existed at that
  // moment.
  bool checked_dir_sync = false;
  bool old_present_at_dir_sync = false;
  bool new_present_at_dir_sync = false;

  ssize_t pwrite(int fd, const void* b, size_t n, off_t off) override {
    if (fail_pwrite != 0) {
      errno = fail_pwrite;
      return -1;
    }
    return FileIo::pwrite(fd, b, n, off);
  }
  int fsync(int fd) override {
    struct ::stat st {};
    // Directory fsyncs never fail here; only file fsyncs take fail_fsync.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      checked_dir_sync = true;
      // Stable lsn 0 and none both map to this name, per the files that later tests list.
      old_present_at_dir_sync = fs::exists(dir / "snap.0000000000000000");
      new_present_at_dir_sync = fs::exists(dir / "snap.0000000000001388");
    } else if (fail_fsync != 0) {
      errno = fail_fsync;
      return -1;
    }
    return FileIo::fsync(fd);
  }
};

TEST_F(SnapshotFiles, TheRenameIsMadeDurableBeforeOlderFilesGo) {
  Snapshot older;
  older.stable_lsn = 0;
  ASSERT_TRUE(write_snapshot(config, older));
  auto io = std::make_shared<SnapshotFaultsIo>(dir);
  // The copied config carries the fault-injecting io, and the fixture's config keeps the default.
  ASSERT_TRUE(write_snapshot(Config(config).file_io(io), sample()));
  EXPECT_TRUE(io->checked_dir_sync);
  EXPECT_TRUE(io->new_present_at_dir_sync);
  // Both files exist at the directory sync, so the old file is removed only after the rename has
  // been synced.
  EXPECT_TRUE(io->old_present_at_dir_sync);
  EXPECT_EQ(names(), (std::vector<std::string>{"snap.0000000000001388"}));
}

TEST_F(SnapshotFiles, AFailedWriteLeavesTheOldSnapshotInPlace) {
  Snapshot older;
  older.stable_lsn = 0;
  ASSERT_TRUE(write_snapshot(config, older));
  auto io = std::make_shared<SnapshotFaultsIo>(dir);
  const Config faulty = Config(config).file_io(io);
  struct Case {
    // A member pointer picks which fault field a case sets.
    int SnapshotFaultsIo::*fault;
    int code;
  } cases[] = {{&SnapshotFaultsIo::fail_pwrite, ENOSPC}, {&SnapshotFaultsIo::fail_fsync, EIO}};
  for (const Case& c : cases) {
    (*io).*c.fault = c.code;
    Result<void> r = write_snapshot(faulty, sample());
    (*io).*c.fault = 0;
    ASSERT_FALSE(r.has_value()) << c.code;
    ASSERT_TRUE(r.error().is_io());
    EXPECT_EQ(r.error().io_error().raw_os_error(), c.code);
    // The failed write leaves its .generating temporary file and does not touch the old snapshot.
    EXPECT_EQ(names(), (std::vector<std::string>{"snap.0000000000000000", "snap.0000000000001388.generating"}));
    // Read with the plain config; the temporary is not a snapshot name and is ignored.
    EXPECT_EQ(read_snapshot(config).value(), older);
  }
  // The next successful write of the same stable lsn replaces the temporary.
  ASSERT_TRUE(write_snapshot(config, sample()));
  // Both the temporary and the old file for lsn 0 are gone.
  EXPECT_EQ(names(), (std::vector<std::string>{"snap.0000000000001388"}));
}

}  // namespace
}  // namespace vosk
