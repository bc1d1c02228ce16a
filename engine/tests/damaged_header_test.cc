// A segment whose header fails its check while intact messages lie behind it: those
// messages are the log's own, so the open either refuses them as Corruption with every
// file as it was (where the files prove them durable) or cuts the log before the segment
// and says so, naming the segment and the blob files it drops. It is never taken for a free
// segment, wiped and served as if the log had never held it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/src/pagecache/header.h"
#include "engine/tests/support/index_db.h"
#include "engine/tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;

struct Segments {
  std::uint64_t ss = 0;
  // Segment base lsn -> offset, for every segment with an intact header.
  std::map<Lsn, LogOffset> by_lsn;
};

Segments segments_of(const fs::path& dir, std::uint64_t ss) {
  Segments out{ss, {}};
  const auto bytes = testing::file_bytes(dir / "db");
  for (LogOffset at = 0; at + SEG_HEADER_LEN <= bytes.size(); at += ss) {
    auto h = SegmentHeader::decode(std::span<const std::uint8_t>(bytes).subspan(at).first<SEG_HEADER_LEN>());
    if (h.ok && h.lsn != FREED_SEGMENT_LSN) out.by_lsn[h.lsn] = at;
  }
  return out;
}

std::size_t blob_files(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "blobs")) ++n;
  return n;
}

// The numbers of the cut's warning: bytes, intact messages, whole segments, blob files.
struct Cut {
  std::uint64_t bytes = 0, messages = 0, segments = 0, blobs = 0;
};
std::optional<Cut> cut_warning(const testing::LogCapture& logs) {
  std::optional<Cut> out;
  for (const auto& r : logs.all()) {
    if (r.level != log::Level::Warn || !r.message.starts_with("the log now ends at lsn ")) continue;
    Cut c;
    const auto at = r.message.find("torn tail of ");
    if (at == std::string::npos ||
        std::sscanf(r.message.c_str() + at, "torn tail of %lu bytes and %lu intact messages after it, %lu whole "
                                             "segments and %lu blob files",
                    &c.bytes, &c.messages, &c.segments, &c.blobs) != 4) {
      ADD_FAILURE() << r.message;
    }
    EXPECT_FALSE(out) << "a second warning: " << r.message;
    out = c;
  }
  return out;
}

// One index of 300 entries (among them a few values of 200 KB, held in blob files) in one
// 512 KiB segment, as a daemon's, never opened after its writer closed it; and the same
// entries in 8 KiB segments, where the log spans many. One bit of a segment's header is
// flipped.
TEST(DamagedSegmentHeader, IsNeverTakenForAFreeSegment) {
  narvo::test::TempDir root("vosk-header");
  struct Case {
    const char* what;
    std::uint64_t ss;
    bool keep_snapshot;  // false: as left by a writer whose close wrote no snapshot
    int segment;         // which intact segment by lsn: 0 the oldest, -1 the newest, -2 the one before
  };
  const Case cases[] = {
      {"the only segment, no snapshot", 512 * 1024, false, 0},
      {"the only segment, as closed", 512 * 1024, true, 0},
      {"the newest of many, no snapshot", 8192, false, -1},
      {"the one before the newest, no snapshot", 8192, false, -2},
      {"the newest of many, as closed", 8192, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path made = root.path() / ("made-" + std::to_string(c.ss));
    std::map<std::string, std::string> want;
    if (!fs::exists(made)) {
      std::optional<Db> db;
      Config config;
      config.path(made).segment_size(c.ss).flush_every_ms(std::nullopt);
      auto opened = config.open();
      ASSERT_TRUE(opened) << opened.error().debug();
      db.emplace(std::move(*opened));
      for (std::uint32_t i = 0; i < 300; ++i) {
        std::string v = testing::index_value(i, 1);
        if (i % 100 == 7) v.resize(200 * 1024, 'b');
        ASSERT_TRUE(testing::tree_set(db->default_tree, testing::index_key(i), v));
      }
      testing::close_db(db);
    }
    for (std::uint32_t i = 0; i < 300; ++i) {
      std::string v = testing::index_value(i, 1);
      if (i % 100 == 7) v.resize(200 * 1024, 'b');
      want[testing::index_key(i)] = v;
    }
    const fs::path dir = root.path() / "case";
    fs::remove_all(dir);
    testing::copy_dir(made, dir);
    if (!c.keep_snapshot) testing::remove_snapshots(dir);
    const Segments segs = segments_of(dir, c.ss);
    ASSERT_FALSE(segs.by_lsn.empty());
    if (c.ss == 512 * 1024) {
      ASSERT_EQ(segs.by_lsn.size(), 1u);
    }
    ASSERT_GT(segs.by_lsn.size(), static_cast<std::size_t>(c.segment < 0 ? -c.segment : c.segment));
    auto it = c.segment >= 0 ? std::next(segs.by_lsn.begin(), c.segment) : std::prev(segs.by_lsn.end(), -c.segment);
    const auto [damaged_lsn, damaged_at] = *it;
    const std::size_t blobs_before = blob_files(dir);
    ASSERT_GT(blobs_before, 0u);
    {
      auto bytes = testing::file_bytes(dir / "db");
      bytes[damaged_at + 9] ^= 0x10;  // a bit of the segment's lsn
      std::ofstream(dir / "db", std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The bytes the segment and every later one hold: what a cut before it drops at least.
    std::uint64_t later_bytes = 0;
    {
      const auto bytes = testing::file_bytes(dir / "db");
      for (auto l = it; l != segs.by_lsn.end(); ++l) {
        for (std::uint64_t b = l->second; b < std::min<std::uint64_t>(bytes.size(), l->second + c.ss); ++b) {
          later_bytes += bytes[b] != 0 ? 1 : 0;
        }
      }
    }
    const testing::DirImage before = testing::dir_image(dir);

    testing::LogCapture logs;
    testing::Served got;
    {
      Config at;
      at.path(dir).segment_size(c.ss).flush_every_ms(std::nullopt);
      std::optional<Db> db;
      auto opened = at.open();
      if (!opened) {
        got.open_error = opened.error();
      } else {
        db.emplace(std::move(*opened));
        got.entries = testing::tree_list(db->default_tree);
        testing::close_db(db);
      }
    }
    const std::optional<Cut> cut = cut_warning(logs);
    if (got.open_error) {
      EXPECT_EQ(*got.open_error, Error::corruption());
      EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
      EXPECT_FALSE(cut);
      // Without a snapshot nothing proves the only segment's log: it is a tear, not damage.
      EXPECT_FALSE(c.ss == 512 * 1024 && !c.keep_snapshot) << "refused";
      continue;
    }
    // With a snapshot of the whole log, damage in it is refused.
    EXPECT_FALSE(c.keep_snapshot) << "served " << got.entries.size() << " entries";
    for (const auto& [k, v] : got.entries) EXPECT_EQ(want[k], v) << k;
    ASSERT_LT(got.entries.size(), want.size()) << "the damaged segment's log was not dropped";
    ASSERT_TRUE(cut) << "served " << got.entries.size() << " of " << want.size() << " entries without a warning";
    const auto dropped_segments = static_cast<std::uint64_t>(std::distance(it, segs.by_lsn.end()));
    EXPECT_GE(cut->segments, dropped_segments);
    EXPECT_GE(cut->bytes, later_bytes);
    EXPECT_GT(cut->messages, 0u);
    if (c.ss == 512 * 1024) {
      EXPECT_EQ(got.entries.size(), 0u);
      EXPECT_EQ(cut->blobs, blobs_before);
    }
    // The next open finds the log as the cut left it, and says nothing more.
    testing::LogCapture again_logs;
    Config at;
    at.path(dir).segment_size(c.ss).flush_every_ms(std::nullopt);
    std::optional<Db> db;
    auto opened = at.open();
    ASSERT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
    EXPECT_EQ(testing::tree_list(db->default_tree, Bound::unbounded(), Bound::unbounded()).size(),
              got.entries.size());
    testing::close_db(db);
    EXPECT_FALSE(cut_warning(again_logs));
  }
}

}  // namespace
}  // namespace vosk
