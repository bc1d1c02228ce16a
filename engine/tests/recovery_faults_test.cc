// One read that fails while a database opens: the open fails with that error and changes
// no byte of any file, or (when no read of that kind was needed) opens with every entry;
// opened again without the fault, the database serves every entry.
//
// Each read of the table fails once with EIO, on index databases never opened before, with
// a snapshot, and with a log beyond their snapshot: the first read of a segment header, of
// a whole segment, of one message, of a blob file, of the snapshot file, of `conf`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/header.h"
#include "engine/tests/support/index_db.h"
#include "engine/tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using testing::IndexShape;

enum class Read { SegmentHeader, Segment, Message, Blob, Snapshot, Conf };

const char* read_name(Read r) {
  switch (r) {
    case Read::SegmentHeader: return "a segment header";
    case Read::Segment: return "a whole segment";
    case Read::Message: return "one message";
    case Read::Blob: return "a blob file";
    case Read::Snapshot: return "the snapshot file";
    case Read::Conf: return "conf";
  }
  return "";
}

// The database's file layer: it knows the open files by descriptor and fails the one read
// still to fail while it is armed. Reads run on the opening thread and on the io pool at once.
struct FaultyReadIo : FileIo {
  explicit FaultyReadIo(Read r) : read(r) {}
  const Read read;
  std::mutex mu;
  std::map<int, std::string> files;  // guarded by mu
  std::atomic<bool> armed{false};
  std::atomic<int> fired{0};

  bool matches(int fd, std::size_t len, off_t offset) {
    std::string path;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = files.find(fd);
      if (it == files.end()) return false;
      path = it->second;
    }
    const fs::path p(path);
    const bool db = p.filename() == "db";
    switch (read) {
      case Read::SegmentHeader:
        return db && len == SEG_HEADER_LEN && offset % static_cast<off_t>(testing::kIndexSegment) == 0;
      case Read::Segment: return db && len == testing::kIndexSegment;
      case Read::Message: return db && len == 128;
      case Read::Blob: return p.parent_path().filename() == "blobs";
      case Read::Snapshot: return p.filename().string().starts_with("snap.");
      case Read::Conf: return p.filename() == "conf";
    }
    return false;
  }
  int open(const char* path, int flags, mode_t mode) override {
    int fd = FileIo::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(mu);
      files[fd] = path;
    }
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> g(mu);
      files.erase(fd);
    }
    return FileIo::close(fd);
  }
  ssize_t pread(int fd, void* buf, size_t len, off_t offset) override {
    if (armed.load() && matches(fd, len, offset) && armed.exchange(false)) {
      fired.fetch_add(1);
      errno = EIO;
      return -1;
    }
    return FileIo::pread(fd, buf, len, offset);
  }
};

TEST(RecoveryFaults, AFailedReadFailsTheOpenAndChangesNothing) {
  narvo::test::TempDir root("vosk-faults");
  std::map<Read, int> fired_in;
  for (IndexShape shape : {IndexShape::NeverOpened, IndexShape::Snapshot, IndexShape::LogBeyondSnapshot}) {
    SCOPED_TRACE(testing::shape_name(shape));
    const fs::path made = root.path() / ("made-" + std::to_string(static_cast<int>(shape)));
    const auto want = testing::make_index_db(made, shape);
    if (::testing::Test::HasFatalFailure()) return;
    bool has_snapshot = false;
    for (const auto& e : fs::directory_iterator(made)) has_snapshot |= e.path().filename().string().starts_with("snap.");
    ASSERT_EQ(has_snapshot, shape != IndexShape::NeverOpened);

    for (Read read : {Read::SegmentHeader, Read::Segment, Read::Message, Read::Blob, Read::Snapshot, Read::Conf}) {
      SCOPED_TRACE(read_name(read));
      const fs::path dir = root.path() / "case";
      fs::remove_all(dir);
      testing::copy_dir(made, dir);
      const testing::DirImage before = testing::dir_image(dir);

      testing::Served got;
      auto io = std::make_shared<FaultyReadIo>(read);
      {
        io->armed = true;
        // Only the open runs with the fault armed: what a later listing reads is not the
        // open's.
        std::optional<Db> db;
        auto opened = testing::index_config(dir).file_io(io).open();
        io->armed = false;
        if (opened) {
          db.emplace(std::move(*opened));
          testing::close_db(db);
        } else {
          got.open_error = opened.error();
        }
      }
      if (io->fired.load() != 0) {
        ++fired_in[read];
        ASSERT_TRUE(got.open_error) << "the open went on after a failed read";
        ASSERT_TRUE(got.open_error->is_io()) << got.open_error->debug();
        EXPECT_EQ(got.open_error->io_error().raw_os_error(), EIO);
        EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
      } else {
        EXPECT_FALSE(got.open_error) << got.open_error->debug();
      }
      // Without the fault every entry is there.
      testing::Served again = testing::serve(dir);
      ASSERT_FALSE(again.open_error) << again.open_error->debug();
      ASSERT_FALSE(again.list_error) << again.list_error->debug();
      EXPECT_EQ(again.entries, want);
      EXPECT_EQ(again.broken, std::vector<std::string>{});
    }
  }
  // Every kind of read is one an open of some shape makes.
  for (Read read : {Read::SegmentHeader, Read::Segment, Read::Message, Read::Blob, Read::Snapshot, Read::Conf}) {
    EXPECT_GT(fired_in[read], 0) << read_name(read) << " was never read by an open";
    std::printf("%s: failed in %d of 3 shapes\n", read_name(read), fired_in[read]);
  }
}

// A never-opened index (512 KiB segments, as the daemon's; its writer stopped without the
// snapshot of a clean close) whose `db` lost the end of its log, or its last tenth: what the
// files cannot prove durable is cut, and said so at warn level, and the index is served as
// far as its log goes (never an empty one); what they prove durable is refused as
// Corruption with every file as it was.
TEST(RecoveryFaults, AnIndexCutShortIsServedUpToTheCutOrRefused) {
  narvo::test::TempDir root("vosk-cut");
  const fs::path made = root.path() / "made";
  Config config;
  config.path(made).flush_every_ms(std::nullopt);
  std::map<std::string, std::string> want;
  {
    std::optional<Db> db;
    auto opened = config.open();
    ASSERT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
    for (std::uint32_t i = 0; i < 10000; ++i) {
      ASSERT_TRUE(testing::tree_set(db->default_tree, testing::index_key(i), testing::index_value(i, 1)));
      want[testing::index_key(i)] = testing::index_value(i, 1);
    }
    testing::close_db(db);
    testing::remove_snapshots(made);
  }
  const std::uint64_t ss = config->segment_size;
  const auto bytes = testing::file_bytes(made / "db");
  // The newest segment: where the log ends.
  LogOffset newest = 0;
  Lsn newest_lsn = -1;
  for (LogOffset at = 0; at + SEG_HEADER_LEN <= bytes.size(); at += ss) {
    auto h = SegmentHeader::decode(std::span<const std::uint8_t>(bytes).subspan(at).first<SEG_HEADER_LEN>());
    if (h.ok && h.lsn != FREED_SEGMENT_LSN && h.lsn > newest_lsn) std::tie(newest, newest_lsn) = std::pair(at, h.lsn);
  }
  ASSERT_GT(newest_lsn, 0);
  // Where its messages end: zeros follow.
  std::uint64_t content_end = std::min<std::uint64_t>(bytes.size(), newest + ss);
  while (content_end > newest + SEG_HEADER_LEN && bytes[content_end - 1] == 0) --content_end;
  ASSERT_GT(content_end, newest + 10000);

  struct Case {
    const char* what;
    std::uint64_t from, to;  // the bytes lost: zeroed, or cut off where `to` is the end
    bool may_refuse;
  };
  const Case cases[] = {
      // As a write that reached the disk only in part leaves it: a page of the newest
      // segment (which need not lie at the end of the file: freed offsets are used again).
      {"a page of the newest segment's log lost", content_end - 8192, content_end - 4096, false},
      {"the file cut to 90 %", bytes.size() * 9 / 10, bytes.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = root.path() / "case";
    fs::remove_all(dir);
    testing::copy_dir(made, dir);
    if (c.to == bytes.size()) {
      fs::resize_file(dir / "db", c.from);
    } else {
      auto damaged = bytes;
      std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(c.from), damaged.begin() + static_cast<std::ptrdiff_t>(c.to), 0);
      std::ofstream(dir / "db", std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    }
    const testing::DirImage before = testing::dir_image(dir);
    Config at = config;
    at.path(dir);

    vosk::testing::LogCapture logs;
    std::optional<Db> db;
    auto opened = at.open();
    if (!opened) {
      ASSERT_TRUE(c.may_refuse) << opened.error().debug();
      EXPECT_EQ(opened.error(), Error::corruption());
      EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
      continue;
    }
    db.emplace(std::move(*opened));
    std::string error;
    auto served = testing::tree_list(db->default_tree, Bound::unbounded(), Bound::unbounded(), &error);
    testing::close_db(db);
    ASSERT_EQ(error, "");
    EXPECT_GT(served.size(), want.size() / 2) << "the index was served nearly empty";
    for (const auto& [k, v] : served) EXPECT_EQ(want[k], v) << k;
    std::vector<std::string> warned;
    for (const auto& r : logs.all()) {
      if (r.level == log::Level::Warn && r.message.starts_with("the log now ends at lsn ")) warned.push_back(r.message);
    }
    ASSERT_EQ(warned.size(), 1u);
    // It names what it drops of what the file still holds: at least every byte that is
    // not zero from the lost ones to where the messages ended. (Whether intact messages
    // follow the lost page depends on how the writers' messages happened to lie: one long
    // message may cover the rest. What a shortened file no longer holds, possibly whole
    // segments when the newest lay at its end, no open can count.)
    const std::size_t tail_at = warned[0].find("torn tail of ");
    ASSERT_NE(tail_at, std::string::npos) << warned[0];
    const std::uint64_t dropped = std::stoull(warned[0].substr(tail_at + 13));
    std::uint64_t held_after = 0;
    for (std::uint64_t b = c.to; b < std::min<std::uint64_t>(content_end, before.at("db").size()); ++b) {
      held_after += before.at("db")[b] != 0 ? 1 : 0;
    }
    EXPECT_GE(dropped, held_after) << warned[0];
  }
}

// An index closed by the engine proves its whole log durable: one flipped bit or a zeroed
// run anywhere in its two newest segments (headers included) is refused as Corruption with
// every file as it was, never taken for a torn tail and cut. The same damage in an index
// whose writer stopped without that close's snapshot is cut, with the warning, or refused.
TEST(RecoveryFaults, ACleanlyClosedIndexIsNeverCut) {
  narvo::test::TempDir root("vosk-closed");
  for (IndexShape shape : {IndexShape::Snapshot, IndexShape::LogBeyondSnapshot, IndexShape::NeverOpened}) {
    SCOPED_TRACE(testing::shape_name(shape));
    const fs::path made = root.path() / ("made-" + std::to_string(static_cast<int>(shape)));
    const auto want = testing::make_index_db(made, shape);
    if (::testing::Test::HasFatalFailure()) return;
    const auto bytes = testing::file_bytes(made / "db");
    const std::uint64_t ss = testing::kIndexSegment;
    std::map<Lsn, LogOffset> segments;
    for (LogOffset at = 0; at + SEG_HEADER_LEN <= bytes.size(); at += ss) {
      auto h = SegmentHeader::decode(std::span<const std::uint8_t>(bytes).subspan(at).first<SEG_HEADER_LEN>());
      if (h.ok && h.lsn != FREED_SEGMENT_LSN) segments[h.lsn] = at;
    }
    ASSERT_GE(segments.size(), 2u);
    struct Damage {
      const char* what;
      int segment;         // -1 the newest, -2 the one before
      std::uint64_t at;    // offset in the segment
      std::uint64_t len;   // 0: flip one bit, else zero that many bytes
    };
    const Damage damages[] = {
        {"a bit of the newest segment's header", -1, 6, 0},
        {"a bit of the newest segment's first message", -1, SEG_HEADER_LEN + 9, 0},
        {"a zeroed run in the newest segment", -1, 100, 64},
        {"a bit in the segment before the newest", -2, ss / 2, 0},
        {"a zeroed run at the end of the segment before", -2, ss - 200, 100},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      const LogOffset seg = std::prev(segments.end(), -d.segment)->second;
      const fs::path dir = root.path() / "case";
      fs::remove_all(dir);
      testing::copy_dir(made, dir);
      auto damaged = bytes;
      const std::uint64_t at = seg + d.at;
      if (at >= damaged.size()) continue;  // the newest segment ends before
      if (d.len == 0) {
        damaged[at] ^= 0x04;
      } else {
        std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at), std::min(d.len, damaged.size() - at), 0);
      }
      if (damaged == bytes) continue;  // the run held zeros already
      std::ofstream(dir / "db", std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
      const testing::DirImage before = testing::dir_image(dir);

      vosk::testing::LogCapture logs;
      testing::Served got = testing::serve(dir);
      const std::size_t warned = logs.count_prefix(log::Level::Warn, "the log now ends at lsn ");
      if (shape != IndexShape::NeverOpened) {
        EXPECT_EQ(warned, 0u) << "a cleanly closed index was cut";
      }
      if (got.open_error) {
        EXPECT_EQ(*got.open_error, Error::corruption());
        EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
        continue;
      }
      // Damage in a fragment below the snapshot shows when its page is read: the listing
      // fails with Corruption, and nothing is served silently short. Damage in bytes the
      // log never reads (padding after a segment's Cap) changes nothing.
      if (got.list_error) {
        EXPECT_EQ(got.list_error->kind(), Error::Kind::Corruption) << got.list_error->debug();
        continue;
      }
      for (const auto& [k, v] : got.entries) EXPECT_EQ(want.at(k), v) << k;
      if (shape != IndexShape::NeverOpened) {
        EXPECT_EQ(got.entries.size(), want.size());
      } else if (got.entries != want) {
        EXPECT_EQ(warned, 1u) << "served " << got.entries.size() << " of " << want.size();
      }
    }
  }
}

// An index whose `db` is gone while its snapshot is there has lost its log: the open is
// refused and creates no file (no empty `db` that a later open would take for a new log).
TEST(RecoveryFaults, AnIndexWithoutItsLogIsRefusedAndCreatesNothing) {
  narvo::test::TempDir root("vosk-nolog");
  const fs::path dir = root.path() / "index";
  testing::make_index_db(dir, IndexShape::Snapshot);
  if (::testing::Test::HasFatalFailure()) return;
  fs::remove(dir / "db");
  const testing::DirImage before = testing::dir_image(dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = testing::index_config(dir).open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::corruption());
    EXPECT_EQ(testing::changed_files(before, testing::dir_image(dir)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "db"));
  }
}

}  // namespace
}  // namespace vosk
