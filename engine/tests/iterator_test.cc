#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/iterator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "engine/tests/support/log_bytes.h"
#include "engine/tests/support/log_capture.h"

namespace vosk {
namespace {

using log::Level;
using testing::ByteVec;
using testing::DbImage;

constexpr std::string_view kTarget = "vosk::pagecache::iterator";
constexpr std::uint64_t kSeg = 512;
constexpr Lsn S = static_cast<Lsn>(kSeg);

constexpr std::uint8_t kCanceled = 1, kManifest = 3, kFree = 4, kCounter = 5, kInlineMeta = 6, kBlobMeta = 7,
                       kInlineNode = 8, kBlobNode = 9, kInlineLink = 10, kBlobLink = 11;

ByteVec body_of(std::size_t n, std::uint8_t seed = 7) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 13 + i);
  return v;
}

// A log image, and the [lsn, end) of every page message appended through `add`, in order.
struct Written {
  DbImage img{kSeg};
  std::vector<std::pair<Lsn, Lsn>> msgs;
  void add(PageId pid, std::size_t len) {
    const Lsn lsn = img.lsn();
    img.append(kInlineNode, pid, body_of(len, static_cast<std::uint8_t>(pid)));
    msgs.emplace_back(lsn, img.lsn());
  }
};

std::vector<LogItem> drain(LogIter& it) {
  std::vector<LogItem> out;
  while (auto item = it.next()) out.push_back(*item);
  return out;
}

std::string items_debug(const std::vector<LogItem>& items) {
  std::string out;
  for (const auto& i : items) out += i.debug() + "\n";
  return out;
}

class LogIterTest : public ::testing::Test {
 protected:
  ScannedHeaders scan(Lsn min_lsn = 0) {
    auto s = scan_segment_headers(min_lsn, db_.config());
    EXPECT_TRUE(s) << s.error().debug();
    return s ? *s : ScannedHeaders{};
  }
  // The recovery steps in order: scan, tail check, the bounded iterator, drained.
  struct Recovered {
    ScannedHeaders scanned;
    Lsn end = 0;
    std::vector<LogItem> items;
    std::optional<Lsn> cur_lsn;
    LogIter::Stop::Kind stop = LogIter::Stop::Kind::Running;
  };
  Recovered recover(Lsn base = 0) {
    Recovered r;
    r.scanned = scan(base);
    const Lsn proven = proven_stable_lsn(std::nullopt, r.scanned);
    auto end = clean_tail_tears(r.scanned.max_header_stable_lsn, r.scanned.ordering, db_.config(), proven);
    EXPECT_TRUE(end) << end.error().debug();
    r.end = end.value_or(-2);
    LogIter it = segment_iter_from(base, r.scanned.ordering, r.end, db_.config(), proven);
    r.items = drain(it);
    r.cur_lsn = it.cur_lsn;
    r.stop = it.stop.kind;
    return r;
  }
  void write(const DbImage& img) { db_.write_db(img.bytes()); }

  testing::TempDbDir db_{kSeg, "vosk-iter-test"};
};

TEST_F(LogIterTest, EmptyFileHasNoSegmentsAndNoEnd) {
  testing::LogCapture logs;
  auto r = recover();
  EXPECT_TRUE(r.scanned.ordering.empty());
  EXPECT_EQ(r.scanned.max_header_stable_lsn, 0);
  EXPECT_EQ(r.end, -1);
  EXPECT_TRUE(r.items.empty());
  EXPECT_FALSE(r.cur_lsn);
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "file len: 0 segment len 512 segments: 0"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, kTarget, "ordering before clearing tears: {}, max_header_stable_lsn: 0"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, kTarget, "filtering out segments after detected tear at (lsn, lid) -1"), 1u);
}

TEST_F(LogIterTest, ALastPartialSegmentCountsFromItsTwentiethByte) {
  struct Case {
    std::uint64_t tail_bytes;
    std::uint64_t segments;
  };
  for (const Case c : {Case{0, 2}, Case{19, 2}, Case{20, 3}, Case{100, 3}}) {
    SCOPED_TRACE(c.tail_bytes);
    testing::LogCapture logs;
    DbImage img(kSeg);
    img.begin_segment(0, 0);
    img.begin_segment(1, S);
    img.begin_segment(2, 2 * S);
    img.bytes().resize(2 * kSeg + c.tail_bytes);
    write(img);
    auto s = scan();
    EXPECT_EQ(logs.count(Level::Trace, kTarget,
                         fmt::format("file len: {} segment len 512 segments: {}", img.bytes().size(), c.segments)),
              1u);
    Ordering want{{0, 0}, {S, kSeg}};
    if (c.tail_bytes >= 20) want[2 * S] = 2 * kSeg;
    EXPECT_EQ(s.ordering, want);
  }
}

TEST_F(LogIterTest, ScanKeepsIntactHeadersAtOrAboveTheMinimum) {
  testing::LogCapture logs;
  DbImage img(kSeg);
  img.begin_segment(0, 3 * S, 1000);  // a segment reused at a lower offset
  img.zero_segment(1);
  img.begin_segment(2, 2 * S, 700);
  img.begin_segment(3, 0, 5000);  // older than the minimum: its stable lsn does not count
  img.begin_segment(4, 4 * S, 9000);
  img.bytes()[4 * kSeg + 13] ^= 1;  // damaged max_stable_lsn
  write(img);

  auto s = scan(S);
  EXPECT_EQ(s.ordering, (Ordering{{2 * S, 2 * kSeg}, {3 * S, 0}}));
  EXPECT_EQ(s.max_header_stable_lsn, 1000);
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       "SA scanned header at lid 0 during startup: SegmentHeader { lsn: 1536, max_stable_lsn: 1000, "
                       "ok: true }"),
            1u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       "not using segment at lid 512, ok: false lsn: 9223372036854775807 min lsn: 512"),
            1u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "not using segment at lid 1536, ok: true lsn: 0 min lsn: 512"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       "ordering before clearing tears: {1024: 1024, 1536: 0}, max_header_stable_lsn: 1000"),
            1u);
  // With no kept header above it, the minimum itself is the largest stable lsn.
  EXPECT_EQ(scan(100 * S).max_header_stable_lsn, 100 * S);
}

// Enough segments to queue far more jobs than the pool has workers: every result comes back
// to its own segment, in index order.
TEST_F(LogIterTest, ManySegmentsAreScannedInParallel) {
  constexpr std::uint64_t kCount = 300;
  DbImage img(kSeg);
  Ordering want;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const std::uint64_t lsn_index = (i * 7919) % kCount;  // a permutation of the offsets
    if (i % 10 == 3) {
      img.zero_segment(i);
      continue;
    }
    img.begin_segment(i, static_cast<Lsn>(lsn_index) * S, static_cast<Lsn>(lsn_index));
    want[static_cast<Lsn>(lsn_index) * S] = i * kSeg;
  }
  write(img);
  for (int round = 0; round < 3; ++round) {
    auto s = scan();
    EXPECT_EQ(s.ordering, want);
    EXPECT_EQ(s.max_header_stable_lsn, std::prev(want.end())->first / S);
  }
}

TEST_F(LogIterTest, SegmentsWhoseLsnsCannotFitAreNotKept) {
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.put(kSeg, testing::segment_header_bytes(std::numeric_limits<Lsn>::max(), 0));
  img.put(2 * kSeg, testing::segment_header_bytes(std::numeric_limits<Lsn>::max() - S + 1, 0));
  img.bytes().resize(3 * kSeg);
  write(img);
  EXPECT_EQ(scan().ordering, (Ordering{{0, 0}}));
}

// Fails the reads at one offset (of one length, or any) with EIO, and fstat with EACCES.
struct ReadFaultsIo : FileIo {
  std::atomic<int> fail_at_offset{-1};
  std::atomic<std::size_t> fail_len{0};  // 0: a read of any length
  std::atomic<bool> fail_fstat{false};

  ssize_t pread(int fd, void* b, size_t n, off_t off) override {
    if (off == fail_at_offset.load() && (fail_len.load() == 0 || n == fail_len.load())) {
      errno = EIO;
      return -1;
    }
    return FileIo::pread(fd, b, n, off);
  }
  int fstat(int fd, struct ::stat* st) override {
    if (fail_fstat.load()) {
      errno = EACCES;
      return -1;
    }
    return FileIo::fstat(fd, st);
  }
};

// A read that fails is no missing segment: the scan fails with the system's error, and so
// does the look behind a damaged header.
TEST_F(LogIterTest, AFailedReadFailsTheScanWithItsError) {
  DbImage img(kSeg);
  for (std::uint64_t i = 0; i < 3; ++i) img.begin_segment(i, static_cast<Lsn>(i) * S);
  img.append(kInlineNode, 2, body_of(30));
  img.bytes()[2 * kSeg + 9] ^= 1;  // damaged: the segment behind it is read
  write(img);
  auto io = std::make_shared<ReadFaultsIo>();
  db_.use_file_io(io);
  // A header's read, and the read of the segment behind a damaged one.
  for (auto [at, len] : {std::pair{kSeg, std::size_t{0}}, std::pair{2 * kSeg, std::size_t{kSeg}}}) {
    SCOPED_TRACE(at);
    io->fail_at_offset = static_cast<int>(at);
    io->fail_len = len;
    auto s = scan_segment_headers(0, db_.config());
    io->fail_at_offset = -1;
    io->fail_len = 0;
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().is_io()) << s.error().debug();
    EXPECT_EQ(s.error().io_error().raw_os_error(), EIO);
  }

  io->fail_fstat = true;
  auto s = scan_segment_headers(0, db_.config());
  io->fail_fstat = false;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().io_error().raw_os_error(), EACCES);
}

// Checksummed headers that no writer makes: a segment copied over another, or moved.
TEST_F(LogIterTest, HeadersThatCannotLieWhereTheyAreAreCorruption) {
  struct Case {
    const char* what;
    std::function<void(DbImage&)> make;
    std::string logged;
  };
  const Case cases[] = {
      {"two segments of one lsn",
       [](DbImage& img) {
         img.begin_segment(0, S);
         img.begin_segment(1, S);
       },
       "duplicate segment LSN 512 detected at both 0 and 512, one should have been zeroed out during recovery"},
      {"an lsn that is no segment boundary", [](DbImage& img) { img.begin_segment(2, 2 * S + 7); },
       "segment header at lid 1024 names lsn 1031, which is no segment boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    DbImage img(kSeg);
    c.make(img);
    write(img);
    auto s = scan_segment_headers(0, db_.config());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::corruption());
    EXPECT_EQ(logs.count(Level::Error, kTarget, c.logged), 1u);
  }
}

// A header that is not valid (zeroed or damaged) hides a segment whose messages may still
// say whose log it holds: the first intact one, wherever it starts, names it. A wiped
// header (a freed segment's) names no segment, whatever follows it.
TEST_F(LogIterTest, ASegmentWithoutAValidHeaderIsKnownByItsMessages) {
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(30));
  img.cap();
  img.begin_segment(1, S);  // damaged header; a first body beyond the first 128 bytes
  img.append(kInlineNode, 3, body_of(300));
  img.cap();
  img.begin_segment(2, 2 * S);  // zeroed header and first message; the second is intact
  img.append(kInlineNode, 4, body_of(30));
  img.append(kInlineNode, 4, body_of(30));
  img.cap();
  img.begin_segment(3, 3 * S);  // a damaged header over a damaged only message
  img.append(kInlineNode, 5, body_of(30));
  img.begin_segment(4, 4 * S);  // freed: its messages stay behind the wiped header
  img.append(kInlineNode, 6, body_of(30));
  img.bytes()[kSeg + 5] ^= 0x40;
  std::fill_n(img.bytes().begin() + 2 * kSeg, SEG_HEADER_LEN + 20, 0);
  img.bytes()[3 * kSeg + 5] ^= 0x40;
  img.bytes()[3 * kSeg + 30] ^= 0x40;
  img.put(4 * kSeg, testing::segment_header_bytes(FREED_SEGMENT_LSN, -1));
  write(img);

  auto s = scan();
  EXPECT_EQ(s.ordering, (Ordering{{0, 0}}));
  EXPECT_EQ(s.damaged, (std::vector<DamagedHeader>{{kSeg, S}, {2 * kSeg, 2 * S}}));
  EXPECT_EQ(scan(3 * S).damaged, std::vector<DamagedHeader>{}) << "older than the minimum";
  EXPECT_TRUE(check_damaged_headers(s, S - 1));
  EXPECT_EQ(check_damaged_headers(s, S).error(), Error::corruption());
}

// The style of the death tests of this file.
class DeathTestStyle {
 public:
  explicit DeathTestStyle(const char* style) : old_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, style);
  }
  ~DeathTestStyle() { GTEST_FLAG_SET(death_test_style, old_); }

 private:
  std::string old_;
};

TEST(ContiguousSegments, RunFromTheLowestUntilTheFirstGap) {
  testing::LogCapture logs;
  struct Case {
    Ordering ordering;
    Lsn lowest;
    Ordering tail;
    std::optional<Lsn> missing;
  };
  const Case cases[] = {
      {{}, 0, {}, std::nullopt},
      {{{0, 0}, {S, 1024}, {2 * S, 512}}, 0, {{0, 0}, {S, 1024}, {2 * S, 512}}, std::nullopt},
      {{{0, 0}, {S, 1024}, {3 * S, 512}}, 0, {{0, 0}, {S, 1024}}, 2 * S},
      {{{0, 0}, {S, 1024}, {3 * S, 512}}, S, {{S, 1024}}, 2 * S},
      {{{S, 0}, {2 * S, 512}}, 0, {}, 0},  // the run must start at the lowest lsn
      {{{0, 0}, {2 * S, 512}}, 2 * S, {{2 * S, 512}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = contiguous_segments(c.ordering, c.lowest, kSeg);
    EXPECT_EQ(got.tail, c.tail) << ordering_debug(c.ordering) << " from " << c.lowest;
    EXPECT_EQ(got.missing, c.missing) << ordering_debug(c.ordering) << " from " << c.lowest;
  }
  EXPECT_EQ(logs.count(Level::Debug, kTarget, "failed to find expected segment at lsn 1024, tear detected"), 2u);
}

// Three segments at shuffled offsets with every kind of message; the walk follows lsns.
TEST_F(LogIterTest, RecoveryYieldsThePageMessagesInLsnOrder) {
  testing::LogCapture logs;
  DbImage img(kSeg);
  struct Want {
    LogKind kind;
    PageId pid;
    std::uint64_t offset;
    Lsn lsn;
    std::size_t size;
    std::optional<Lsn> blob;
    bool dangling = false;
  };
  std::vector<Want> want;
  auto add = [&](std::uint8_t kind, PageId pid, const ByteVec& body, std::optional<LogKind> yields,
                 std::optional<Lsn> blob = std::nullopt) {
    Lsn lsn = img.lsn();
    ByteVec msg = testing::message_bytes(kind, img.segment_number(), pid, body);
    std::uint64_t at = img.append(msg);
    if (yields) want.push_back({*yields, pid, at, lsn, msg.size(), blob});
  };

  img.begin_segment(2, 0);  // lsn 0 at offset 1024
  add(kInlineNode, 2, body_of(40), LogKind::Replace);
  add(kCanceled, 3, body_of(10), std::nullopt);
  add(kInlineLink, 2, body_of(200), LogKind::Link);  // body beyond the header window
  add(kFree, 4, {}, LogKind::Free);
  img.cap();

  img.begin_segment(0, S);  // lsn 512 at offset 0
  const Lsn blob_lsn = img.lsn();
  db_.write_blob_file(blob_lsn, testing::blob_file_bytes(kBlobNode, body_of(3000)));
  add(kBlobNode, 5, testing::le64_bytes(blob_lsn), LogKind::Replace, blob_lsn);
  const Lsn dangling_lsn = img.lsn();
  const std::uint64_t dangling_offset = img.offset();
  // Its blob file is gone, as when a later write replaced the fragment: yielded, marked.
  add(kBlobLink, 6, testing::le64_bytes(img.lsn()), LogKind::Link, img.lsn());
  want.back().dangling = true;
  add(kManifest, BATCH_MANIFEST_PID, testing::le64_bytes(img.lsn()), std::nullopt);
  add(kCounter, 1, {3}, LogKind::Replace);
  add(kBlobMeta, 0, testing::le64_bytes(img.lsn()), LogKind::Replace, img.lsn());  // dangling as well
  want.back().dangling = true;
  img.cap();

  // lsn 1024 at offset 512, the segment being written; when it began, everything before it
  // was stable, so the tail starts at lsn 512 and the missing blobs lie below what is proven.
  img.begin_segment(1, 2 * S, 2 * S - 1);
  add(kInlineMeta, 0, body_of(17), LogKind::Replace);
  add(kInlineNode, 9, body_of(300), LogKind::Replace);
  const Lsn tip = img.lsn();
  write(img);

  auto r = recover();
  EXPECT_EQ(r.scanned.ordering, (Ordering{{0, 2 * kSeg}, {S, 0}, {2 * S, kSeg}}));
  EXPECT_EQ(r.end, tip - 1);
  EXPECT_EQ(r.cur_lsn, tip);
  std::vector<LogItem> expected;
  for (const auto& w : want) {
    expected.push_back(LogItem{w.kind, w.pid, w.lsn,
                               w.blob ? DiskPointer::new_blob(w.offset, *w.blob) : DiskPointer::new_inline(w.offset),
                               w.size, w.dangling});
  }
  EXPECT_EQ(r.items, expected) << items_debug(r.items);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       fmt::format("encountered dangling blob pointer at lsn {} ptr Blob({}, {})", dangling_lsn,
                                   dangling_offset, dangling_lsn)),
            2u);
  EXPECT_EQ(logs.count_prefix(Level::Debug, "encountered dangling blob pointer at lsn "), 4u)
      << "two dangling pointers, seen by both walks";
  // The tail walk starts at lsn 512: the first segment is read by the second walk alone.
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "read cap in LogIter::next"), 3u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "read zeroed in LogIter::next"), 1u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "read blob flush in LogIter::next"), 2u);
  EXPECT_EQ(logs.count(Level::Debug, kTarget, fmt::format("hit max_lsn {} in iterator, stopping", tip - 1)), 1u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       fmt::format("generated iterator over segments {{0: 1024, 512: 0, 1024: 512}} with lsn >= 0")),
            1u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       "trying to find the max stable tip for bounding batch manifests with segment iter {1024: 512} "
                       "of segments >= first_tip " +
                           std::to_string(tip - 1)),
            1u);

  // From a later base only the later segments are walked.
  LogIter later = segment_iter_from(2 * S, r.scanned.ordering, r.end, db_.config());
  auto items = drain(later);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].pid, 0u);
  EXPECT_EQ(items[0].lsn, 2 * S + 20);

  // Nothing proves that lsn 512 was ever stable: a blob pointer without its file is where
  // the log ends.
  img.put(kSeg, testing::segment_header_bytes(2 * S, -1));
  write(img);
  auto unproven = recover();
  EXPECT_EQ(unproven.end, dangling_lsn - 1);
}

TEST_F(LogIterTest, CorruptionEndsTheWalkWhereItIs) {
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(30));
  const Lsn zeroed = img.lsn();  // kind byte 0 follows
  img.begin_segment(1, S);
  img.append(kInlineNode, 3, body_of(30));
  const Lsn cap = img.lsn();
  img.cap();
  write(img);
  const Ordering ordering{{0, 0}, {S, kSeg}};

  testing::LogCapture logs;
  LogIter stop(db_.config(), ordering, std::nullopt);
  auto items = drain(stop);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].pid, 2u);
  EXPECT_EQ(stop.cur_lsn, zeroed);
  EXPECT_EQ(stop.stop.kind, LogIter::Stop::Kind::Damaged);
  EXPECT_EQ(stop.stop.needed, zeroed);
  EXPECT_EQ(logs.count(Level::Trace, kTarget, fmt::format("read corrupted msg in LogIter::next as lid {} lsn {}",
                                                          zeroed, zeroed)),
            1u);
  EXPECT_EQ(stop.segments, (Ordering{{S, kSeg}})) << "the segment never reached stays";
  ASSERT_TRUE(stop.segment_base);
  EXPECT_EQ(stop.segment_base->offset, 0u);
  EXPECT_EQ(stop.segment_base->bytes.size(), kSeg);
  EXPECT_FALSE(stop.next()) << "an ended walk stays ended";

  // A Cap as the last message of the last segment: the walk ends on the Cap's own lsn, and
  // the log would go on with the next segment.
  LogIter rest(db_.config(), Ordering{{S, kSeg}}, std::nullopt);
  items = drain(rest);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].lsn, S + 20);
  EXPECT_EQ(rest.cur_lsn, cap);
  EXPECT_EQ(rest.stop.kind, LogIter::Stop::Kind::Segments);
  EXPECT_EQ(rest.stop.needed, 2 * S);
  EXPECT_TRUE(rest.segments.empty());
  EXPECT_FALSE(rest.segment_base);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       "unable to load new segment: Io(Custom { kind: Other, error: \"no segments remaining to "
                       "iterate over\" })"),
            1u);
}

TEST_F(LogIterTest, AGapInTheTailBoundsTheWalk) {
  testing::LogCapture logs;
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(30));
  img.cap();
  img.begin_segment(1, S);
  img.append(kInlineNode, 3, body_of(30));
  const Lsn cap = img.lsn();
  img.cap();
  img.begin_segment(2, 3 * S);  // 2 * S is missing
  img.append(kInlineNode, 4, body_of(30));
  write(img);

  auto r = recover();
  EXPECT_EQ(r.end, cap - 1);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       "in clean_tail_tears, found missing item in tail: Some(1024) and we'll scan segments {0: 0, "
                       "512: 512} above lowest lsn 0"),
            1u);
  ASSERT_EQ(r.items.size(), 2u) << items_debug(r.items);
  EXPECT_EQ(r.items[1].pid, 3u);
  // The segment after the gap is never loaded: it is above the bound.
  EXPECT_EQ(r.cur_lsn, cap);
}

TEST_F(LogIterTest, TheTailStartsAtTheSegmentOfTheLargestStableLsn) {
  // Segment 0 is older and not contiguous with the rest; a header says that everything up to
  // inside segment 2 * S was stable, so the tail is checked from there.
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(30));
  img.cap();
  img.begin_segment(1, 2 * S, -1);
  img.append(kInlineNode, 3, body_of(30));
  img.cap();
  img.begin_segment(2, 3 * S, 2 * S + 60);
  img.append(kInlineNode, 4, body_of(30));
  const Lsn tip = img.lsn();
  write(img);
  auto s = scan();
  EXPECT_EQ(s.max_header_stable_lsn, 2 * S + 60);
  EXPECT_EQ(clean_tail_tears(s.max_header_stable_lsn, s.ordering, db_.config(), s.header_proven).value_or(-2), tip - 1);
}

TEST_F(LogIterTest, ATornBatchEndsTheWalkBeforeItsMessages) {
  testing::LogCapture logs;
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(30));
  // A batch that the log made stable: its manifest's lsn is reached.
  img.append(kManifest, BATCH_MANIFEST_PID, testing::le64_bytes(100));
  img.append(kInlineNode, 3, body_of(30));
  // A batch whose end never became stable.
  const Lsn manifest = img.lsn();
  img.append(kManifest, BATCH_MANIFEST_PID, testing::le64_bytes(10 * S));
  img.append(kInlineNode, 4, body_of(30));
  img.append(kInlineLink, 4, body_of(30));
  write(img);

  auto r = recover();
  ASSERT_EQ(r.items.size(), 2u) << items_debug(r.items);
  EXPECT_EQ(r.items[1].pid, 3u);
  EXPECT_EQ(r.cur_lsn, manifest);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       fmt::format("cutting recovery short due to torn batch. required stable lsn: 5120 actual max "
                                   "possible lsn: {}",
                                   r.end)),
            1u);
}

TEST_F(LogIterTest, ReadSegmentRefusesSegmentsThatAreNotWhereTheOrderingSays) {
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.begin_segment(1, 700);  // an lsn that is not a segment boundary
  write(img);
  struct Case {
    const char* name;
    Ordering segments;
    std::optional<Lsn> max_lsn;
    std::function<void(const Error&)> check;
  };
  auto io_text = [](std::string text) {
    return [text](const Error& e) {
      ASSERT_TRUE(e.is_io()) << e.debug();
      EXPECT_EQ(e.io_error().kind(), IoErrorKind::Other);
      EXPECT_EQ(e.io_error().display(), text);
    };
  };
  auto corrupt = [](const Error& e) { EXPECT_EQ(e, Error::corruption()); };
  const Case cases[] = {
      {"nothing left", {}, std::nullopt, io_text("no segments remaining to iterate over")},
      {"above max_lsn", {{S, kSeg}}, S - 1, io_text("next segment is above our configured max_lsn")},
      {"header of another lsn", {{S, 0}}, std::nullopt, corrupt},
      {"misaligned offset", {{0, 100}}, std::nullopt, corrupt},
      {"misaligned header lsn", {{700, kSeg}}, std::nullopt, corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogIter it(db_.config(), c.segments, c.max_lsn);
    auto r = it.read_segment();
    ASSERT_FALSE(r);
    c.check(r.error());
    EXPECT_EQ(it.segments, c.segments) << "a segment that failed to load stays";
    EXPECT_FALSE(it.cur_lsn);
    EXPECT_FALSE(it.next()) << "and the walk ends";
  }

  DeathTestStyle style("fast");  // no thread of the pool is needed
  LogIter behind(db_.config(), {{0, 0}}, std::nullopt);
  behind.cur_lsn = 3 * S;
  EXPECT_DEATH((void)behind.read_segment(),
               "caller is responsible for providing segments that contain the initial cur_lsn value or higher");
}

TEST_F(LogIterTest, APartialLastSegmentIsReadAsFarAsItGoes) {
  testing::LogCapture logs;
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(30));
  img.append(kInlineNode, 3, body_of(30));
  const Lsn tip = img.lsn();
  img.append(kInlineNode, 4, body_of(200));  // the file ends inside this body
  img.bytes().resize(static_cast<std::size_t>(tip + 150));
  write(img);
  auto r = recover();
  EXPECT_EQ(r.end, tip - 1);
  EXPECT_EQ(r.items.size(), 2u);
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       fmt::format("setting stored segment buffer length to {} after read", tip + 150)),
            2u);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       fmt::format("failed to read log message at lid {} with expected lsn {} during iteration: "
                                   "Io(Custom {{ kind: UnexpectedEof, error: \"failed to fill buffer\" }})",
                                   tip, tip)),
            1u);
}

TEST_F(LogIterTest, MessagesRunUpToTheRedZoneAndAShortZeroTailMovesOn) {
  DbImage img(kSeg);
  img.begin_segment(0, 0);
  img.append(kInlineNode, 2, body_of(451));  // header of 9 bytes: ends at 480
  ASSERT_EQ(img.lsn(), S - 32);
  img.append(kInlineLink, 2, body_of(24));  // the last place a message may start, up to the end
  ASSERT_EQ(img.lsn(), S);
  img.begin_segment(1, S);
  img.append(kInlineNode, 3, body_of(452));  // ends at S + 481: 31 zero bytes follow, no Cap
  ASSERT_EQ(img.lsn(), S + 481);
  img.begin_segment(2, 2 * S);
  img.append(kInlineNode, 4, body_of(10));
  const Lsn tip = img.lsn();
  write(img);

  auto r = recover();
  EXPECT_EQ(r.end, tip - 1);
  std::vector<Lsn> lsns;
  for (const auto& i : r.items) lsns.push_back(i.lsn);
  EXPECT_EQ(lsns, (std::vector<Lsn>{20, S - 32, S + 20, 2 * S + 20})) << items_debug(r.items);
  EXPECT_EQ(r.items[1].size, 32u);
  EXPECT_EQ(r.items[1].ptr, DiskPointer::new_inline(kSeg - 32));
}

// Damage to the last windows of a log is found exactly where it is: the end of the usable
// log is the last byte before the first damaged message.
TEST_F(LogIterTest, TornTailsAreFoundWhereTheyAre) {
  Written w;
  DbImage& clean = w.img;
  const auto& msgs = w.msgs;
  auto add = [&](PageId pid, std::size_t len) { w.add(pid, len); };
  clean.begin_segment(0, 0);
  add(2, 100);
  add(3, 150);
  add(4, 150);
  clean.cap();
  clean.begin_segment(1, S);
  add(5, 200);
  add(6, 60);
  add(7, 120);
  add(8, 20);
  const std::size_t file_len = clean.offset();
  clean.bytes().resize(file_len);
  // msgs[0..2] in segment 0; msgs[3..6] in segment 1 (lsn == offset here).
  const Lsn seg0_cap = msgs[2].second;
  auto end_before = [&](std::size_t i) { return msgs[i].first - 1; };

  struct Case {
    const char* name;
    std::function<void(ByteVec&)> damage;
    Lsn end;
  };
  auto off = [](Lsn lsn) { return static_cast<std::size_t>(lsn); };
  const Case cases[] = {
      {"intact", [](ByteVec&) {}, msgs[6].second - 1},
      {"truncated inside the last message's header", [&](ByteVec& b) { b.resize(off(msgs[6].first) + 3); },
       end_before(6)},
      {"truncated inside the last body", [&](ByteVec& b) { b.resize(off(msgs[6].second) - 1); }, end_before(6)},
      {"truncated inside a long body", [&](ByteVec& b) { b.resize(off(msgs[5].first) + 100); }, end_before(5)},
      {"truncated at a message boundary", [&](ByteVec& b) { b.resize(off(msgs[5].first)); }, end_before(5)},
      {"truncated inside the last segment header", [&](ByteVec& b) { b.resize(kSeg + 19); }, seg0_cap - 1},
      {"truncated to the first segment", [&](ByteVec& b) { b.resize(kSeg); }, seg0_cap - 1},
      {"last 64 bytes zeroed", [&](ByteVec& b) { std::fill(b.end() - 64, b.end(), 0); }, end_before(5)},
      {"last message zeroed",
       [&](ByteVec& b) { std::fill(b.begin() + off(msgs[6].first), b.begin() + off(msgs[6].second), 0); },
       end_before(6)},
      {"bit flipped in the last byte", [&](ByteVec& b) { b.back() ^= 0x80; }, end_before(6)},
      {"bit flipped in a length", [&](ByteVec& b) { b[off(msgs[5].first) + 5] ^= 0x01; }, end_before(5)},
      {"bit flipped in an earlier body", [&](ByteVec& b) { b[off(msgs[4].first) + 30] ^= 0x10; }, end_before(4)},
      {"bit flipped in the last segment header", [&](ByteVec& b) { b[kSeg + 6] ^= 0x02; }, seg0_cap - 1},
      {"last segment zeroed", [&](ByteVec& b) { std::fill(b.begin() + kSeg, b.end(), 0); }, seg0_cap - 1},
      {"first segment's cap damaged", [&](ByteVec& b) { b[off(seg0_cap) + 4] = 0; }, seg0_cap - 1},
      {"first message damaged", [&](ByteVec& b) { b[25] ^= 0xff; }, end_before(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec bytes = clean.bytes();
    c.damage(bytes);
    db_.write_db(bytes);
    auto r = recover();
    EXPECT_EQ(r.end, c.end);
    // The bounded walk yields exactly the messages that end at or before the end.
    std::size_t complete = 0;
    while (complete < msgs.size() && msgs[complete].second - 1 <= c.end) ++complete;
    EXPECT_EQ(r.items.size(), complete) << items_debug(r.items);
    for (std::size_t i = 0; i < std::min(complete, r.items.size()); ++i) EXPECT_EQ(r.items[i].lsn, msgs[i].first);
  }
}

// The tear rule: what the walk stops on is cut only above the largest stable lsn that a
// header records. The third segment's header says that the log was stable through the
// second message of the second segment when it began; damage up to there is Corruption,
// damage after it is a tear, and so is damage anywhere once that header itself is gone.
TEST_F(LogIterTest, DamageAtOrBelowWhatTheFilesProveIsCorruption) {
  Written w;
  DbImage& clean = w.img;
  const auto& msgs = w.msgs;
  auto add = [&](PageId pid, std::size_t len) { w.add(pid, len); };
  clean.begin_segment(0, 0);
  add(2, 100);
  add(3, 150);
  clean.cap();
  clean.begin_segment(1, S, msgs[0].second - 1);
  add(4, 100);
  add(5, 100);
  add(6, 100);
  clean.cap();
  const Lsn proven = msgs[3].second - 1;
  clean.begin_segment(2, 2 * S, proven);
  add(7, 50);
  ByteVec intact = clean.bytes();
  intact.resize(clean.offset());
  auto off = [](Lsn lsn) { return static_cast<std::size_t>(lsn); };

  // The recovery decision on these files: the end of the log, or the error.
  auto judge = [&]() -> Result<Lsn> {
    auto s = scan_segment_headers(0, db_.config());
    if (!s) return unexpected(std::move(s).error());
    const Lsn p = proven_stable_lsn(std::nullopt, *s);
    if (auto d = check_damaged_headers(*s, p); !d) return unexpected(std::move(d).error());
    auto end = clean_tail_tears(s->max_header_stable_lsn, s->ordering, db_.config(), p);
    if (!end) return end;
    LogIter it = segment_iter_from(0, s->ordering, *end, db_.config(), p);
    drain(it);
    if (it.stop.kind == LogIter::Stop::Kind::Damaged) return unexpected(Error::corruption());
    return end;
  };
  struct Case {
    const char* what;
    std::function<void(ByteVec&)> damage;
    std::optional<Lsn> end;  // none: Corruption
  };
  const Case cases[] = {
      {"intact", [](ByteVec&) {}, msgs[5].second - 1},
      {"after the proven lsn", [&](ByteVec& b) { b[off(msgs[4].first) + 12] ^= 4; }, msgs[4].first - 1},
      {"truncated after the proven lsn", [&](ByteVec& b) { b.resize(off(msgs[4].first) + 40); }, msgs[4].first - 1},
      {"in the last proven message", [&](ByteVec& b) { b[off(msgs[3].first) + 12] ^= 4; }, std::nullopt},
      {"in the tail's first message", [&](ByteVec& b) { b[off(msgs[2].first) + 30] ^= 4; }, std::nullopt},
      // A file cut inside the second segment loses the header that proved it too.
      {"truncated before the proven lsn", [&](ByteVec& b) { b.resize(off(msgs[3].first) + 40); },
       msgs[3].first - 1},
      {"below the tail", [&](ByteVec& b) { b[off(msgs[1].first) + 30] ^= 4; }, std::nullopt},
      {"a header below the proven lsn", [&](ByteVec& b) { b[kSeg + 7] ^= 4; }, std::nullopt},
      {"the segment of the proven lsn wiped",
       [&](ByteVec& b) { std::fill_n(b.begin() + kSeg, SEG_HEADER_LEN, 0); }, std::nullopt},
      // The header that proves the most is gone: the second segment's own header proves
      // only what lies before it, and the third segment is a tear.
      {"the proving header", [&](ByteVec& b) { b[2 * kSeg + 7] ^= 4; }, msgs[4].second - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec bytes = intact;
    c.damage(bytes);
    db_.write_db(bytes);
    auto got = judge();
    if (!c.end) {
      ASSERT_FALSE(got) << "ended at " << *got;
      EXPECT_EQ(got.error(), Error::corruption());
    } else {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *c.end);
    }
  }
}

}  // namespace
}  // namespace vosk
