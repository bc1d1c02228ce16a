/*
 * Tests the File wrapper by routing its system calls through FaultyIo, a FileIo subclass that can
 * fail a call with EINTR, fail it with a chosen errno, or cap its byte count. EINTR is retried,
 * and short reads and writes are continued until done. Any other errno comes back unchanged after
 * one try. A range sync falls back to fsync only on ENOSYS and adds an fdatasync when the file
 * grew past the length already made durable. Reads stop at end of file, and locks, open failures
 * and directory syncs report what the OS reports. NameFaultsIo does the same for the calls that
 * make, rename and remove names.
 */
#include "engine/src/pagecache/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;

// Faults that a FaultyIo injects: the first `eintr` calls of the faulted kind fail with
// EINTR, then every call fails with `fail_errno` if it is set, else it runs for real with
// at most `max_chunk` bytes.
struct Faults {
  // How many of the next calls fail with EINTR before anything else happens.
  int eintr = 0;
  // Zero means no failure after the EINTRs; any other value fails every later call with this
  // errno.
  int fail_errno = 0;
  // SIZE_MAX means no cap; a smaller value forces short reads and writes.
  std::size_t max_chunk = SIZE_MAX;
  // Counts every call, including those that were made to fail, so tests can tell retries from
  // single tries.
  int calls = 0;

  // Returns true when the wrapped call must return -1, with errno already set; the EINTR budget is
  // used up before fail_errno applies.
  bool inject() {
    ++calls;
    if (eintr > 0) {
      --eintr;
      errno = EINTR;
      return true;
    }
    if (fail_errno != 0) {
      errno = fail_errno;
      return true;
    }
    return false;
  }
};

// The file layer of these tests: reads and writes, syncs, range syncs and truncations each
// with faults of their own; one thread at a time.
struct FaultyIo : FileIo {
  // pwrite and pread share rw, and fsync and fdatasync share sync, so a test that sets one of them
  // faults both calls of the pair.
  Faults rw, sync, range, trunc;
  // These counters grow on every attempt, whether or not the sync was made to fail.
  int fsyncs = 0;
  int fdatasyncs = 0;

  ssize_t pwrite(int fd, const void* b, size_t n, off_t off) override {
    // Passing only max_chunk bytes makes the OS report a short write, which pwrite_all must
    // continue from where it stopped.
    return rw.inject() ? -1 : FileIo::pwrite(fd, b, std::min(n, rw.max_chunk), off);
  }
  ssize_t pread(int fd, void* b, size_t n, off_t off) override {
    return rw.inject() ? -1 : FileIo::pread(fd, b, std::min(n, rw.max_chunk), off);
  }
  int fsync(int fd) override {
    ++fsyncs;
    return sync.inject() ? -1 : FileIo::fsync(fd);
  }
  int fdatasync(int fd) override {
    ++fdatasyncs;
    return sync.inject() ? -1 : FileIo::fdatasync(fd);
  }
  int sync_file_range(int fd, off_t off, off_t n, unsigned flags) override {
    return range.inject() ? -1 : FileIo::sync_file_range(fd, off, n, flags);
  }
  int ftruncate(int fd, off_t n) override { return trunc.inject() ? -1 : FileIo::ftruncate(fd, n); }
};

class FileTest : public ::testing::Test {
 protected:
  // tmp_ is built before SetUp runs, so its directory already exists here.
  void SetUp() override { dir_ = tmp_.path(); }

  // A file opened through the faulty layer, which injects nothing until a test says so.
  File open_rw() {
    // Every File opens through io_, so faults set on faults_ after opening still apply to it.
    auto f = File::open(io_, dir_ / "db", O_RDWR | O_CREAT);
    EXPECT_TRUE(f);
    return std::move(*f);
  }

  narvo::test::TempDir tmp_{"vosk-io-test"};
  fs::path dir_;
  // io_ is declared before faults_, so it is built first and faults_ can bind to the object it
  // owns.
  std::shared_ptr<FaultyIo> io_ = std::make_shared<FaultyIo>();
  FaultyIo& faults_ = *io_;
};

// Bytes 1, 2, 3, … wrapping after 255 as uint8_t; for n = 10 the file holds 1 to 10.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

// With 3 EINTRs and 7-byte chunks, 1000 bytes need 143 real writes plus 3 interrupted ones, 146
// calls, which is more than 3 + 142.
TEST_F(FileTest, InterruptedAndShortWritesAreCompleted) {
  File f = open_rw();
  faults_.rw.eintr = 3;
  faults_.rw.max_chunk = 7;
  auto data = pattern(1000);
  ASSERT_TRUE(f.pwrite_all(data, 4096));
  EXPECT_GT(faults_.rw.calls, 3 + 1000 / 7);
  // A fresh Faults also resets calls; the read now has 2 EINTRs and 3-byte chunks and must still
  // fill all 1000 bytes.
  faults_.rw = Faults{.eintr = 2, .max_chunk = 3};
  std::vector<std::uint8_t> back(1000);
  ASSERT_TRUE(f.pread_exact(back, 4096));
  EXPECT_EQ(back, data);
  // The write started at 4096 in an empty file, so the length is 4096 + 1000.
  EXPECT_EQ(*f.len(), 5096u);
}

// Each case gives one EINTR and then a real errno. Exactly 2 calls show the EINTR was retried and
// the failure was not.
TEST_F(FileTest, OperatingSystemFailuresComeBackUnchanged) {
  File f = open_rw();
  struct Case {
    const char* name;
    Faults* faults;
    int err;
    Result<void> (*op)(const File&);
  };
  const Case cases[] = {
      {"pwrite ENOSPC", &faults_.rw, ENOSPC, [](const File& file) { return file.pwrite_all(pattern(10), 0); }},
      {"pwrite EIO", &faults_.rw, EIO, [](const File& file) { return file.pwrite_all(pattern(10), 0); }},
      {"pread EIO", &faults_.rw, EIO, [](const File& file) {
         std::vector<std::uint8_t> b(4);
         return file.pread_exact(b, 0);
       }},
      {"fsync EIO", &faults_.sync, EIO, [](const File& file) { return file.sync_all(); }},
      {"fdatasync ENOSPC", &faults_.sync, ENOSPC, [](const File& file) { return file.sync_data(); }},
      {"range sync EIO", &faults_.range, EIO, [](const File& file) { return file.sync_range(0, 4096); }},
      {"ftruncate EIO", &faults_.trunc, EIO, [](const File& file) { return file.set_len(0); }},
  };
  for (const auto& c : cases) {
    *c.faults = Faults{.eintr = 1, .fail_errno = c.err};
    auto r = c.op(f);
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().is_io()) << c.name;
    EXPECT_EQ(r.error().io_error(), IoError::from_os(c.err)) << c.name;
    EXPECT_EQ(c.faults->calls, 2) << c.name << ": EINTR once, then the failure, not retried";
    *c.faults = Faults{};
  }
}

// Two EINTRs in a row for each call show the retry loops until the call goes through, not just
// once.
TEST_F(FileTest, InterruptedSyncsAndTruncationAreRepeated) {
  File f = open_rw();
  ASSERT_TRUE(f.pwrite_all(pattern(100), 0));
  faults_.sync.eintr = 2;
  EXPECT_TRUE(f.sync_all());
  faults_.sync.eintr = 2;
  EXPECT_TRUE(f.sync_data());
  faults_.range.eintr = 2;
  EXPECT_TRUE(f.sync_range(0, 100));
  faults_.trunc.eintr = 2;
  EXPECT_TRUE(f.set_len(10));
  EXPECT_EQ(*f.len(), 10u);
}

// Only ENOSYS means the range call is missing, so it alone leads to a full fsync; EIO is returned
// with no fsync, leaving the count at 1.
TEST_F(FileTest, RangeSyncFallsBackToFsyncOnlyWithoutTheCall) {
  File f = open_rw();
  faults_.range.fail_errno = ENOSYS;
  EXPECT_TRUE(f.sync_range(0, 4096));
  EXPECT_EQ(faults_.fsyncs, 1);
  faults_.range.fail_errno = EIO;
  EXPECT_FALSE(f.sync_range(0, 4096));
  EXPECT_EQ(faults_.fsyncs, 1);
}

// Writing 8192 bytes and syncing [0,4096) needs one fdatasync. Later ranges ending at or below
// 4096 need none, but one ending at 8192 does. So the length counted durable is the end of the
// synced range, not the 8192 bytes written.
TEST_F(FileTest, RangeSyncOfAGrownFileAlsoMakesTheLengthDurable) {
  File f = open_rw();
  ASSERT_TRUE(f.pwrite_all(pattern(8192), 0));
  ASSERT_TRUE(f.sync_range(0, 4096));
  EXPECT_EQ(faults_.fdatasyncs, 1);
  ASSERT_TRUE(f.sync_range(0, 4096));  // an overwrite within the durable length
  ASSERT_TRUE(f.sync_range(1024, 1024));
  EXPECT_EQ(faults_.fdatasyncs, 1);
  ASSERT_TRUE(f.sync_range(4096, 4096));  // beyond it
  EXPECT_EQ(faults_.fdatasyncs, 2);
  // Truncating to 100 lowers the durable length, so the range ending at 200 counts as growth again
  // and costs a third fdatasync.
  ASSERT_TRUE(f.set_len(100));
  ASSERT_TRUE(f.pwrite_all(pattern(100), 100));
  ASSERT_TRUE(f.sync_range(100, 100));  // grown again after the truncation
  EXPECT_EQ(faults_.fdatasyncs, 3);
  // The range up to 1 MiB goes past the durable length, so it needs an fdatasync, which now fails;
  // the EIO comes back as it was raised.
  faults_.sync.fail_errno = EIO;
  auto r = f.sync_range(0, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error(), IoError::from_os(EIO));
}

// Reading 32 bytes at offset 4 of a 10-byte file yields offsets 4 to 9, which is 6 bytes, the last
// being 10. buf[6] keeps its fill value because nothing is written past what was read.
TEST_F(FileTest, ReadsStopAtTheEndOfTheFile) {
  File f = open_rw();
  ASSERT_TRUE(f.pwrite_all(pattern(10), 0));
  std::vector<std::uint8_t> buf(32, 0xee);
  auto n = f.pread_exact_or_eof(buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(buf[5], 10);
  EXPECT_EQ(buf[6], 0xee);
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(*f.pread_exact_or_eof(empty, 0), 0u);
  // pread_exact needs all 32 bytes and the file has only 10, so it fails with UnexpectedEof
  // instead of returning a count.
  auto exact = f.pread_exact(buf, 0);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().io_error().kind(), IoErrorKind::UnexpectedEof);
  // read_from returns everything from the offset to the end: offsets 7 to 9 hold 8, 9, 10. Past
  // the end it returns an empty vector, not an error.
  auto rest = f.read_from(7);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<std::uint8_t>{8, 9, 10}));
  EXPECT_TRUE(f.read_from(50)->empty());
}

// Two opens of the same path give separate descriptors, so their locks conflict even in one
// process; the loser sees EWOULDBLOCK.
TEST_F(FileTest, AdvisoryLockExcludesASecondOpenFile) {
  File a = open_rw();
  File b = open_rw();
  ASSERT_TRUE(a.try_lock_exclusive());
  auto second = b.try_lock_exclusive();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().io_error().raw_os_error(), EWOULDBLOCK);
  a = File();  // closing releases the lock
  EXPECT_TRUE(b.try_lock_exclusive());
}

// A missing file maps to NotFound, and O_EXCL on an existing name gives EEXIST.
TEST_F(FileTest, OpenFailuresAndDirectorySync) {
  auto missing = File::open(io_, dir_ / "nope", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().kind(), IoErrorKind::NotFound);
  File f = open_rw();
  auto again = File::open(io_, dir_ / "db", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io_error().raw_os_error(), EEXIST);
  EXPECT_TRUE(sync_directory(io_, dir_));
  EXPECT_FALSE(sync_directory(io_, dir_ / "nope"));
  // The debug text names the file by a path ending in "/db".
  EXPECT_NE(f.debug().find("/db\" }"), std::string::npos) << f.debug();
}

}  // namespace
}  // namespace vosk

namespace vosk {
namespace {

// The calls that make, rename and remove names go through the file layer as well: each is
// retried on EINTR, and any other failure reaches the caller with its error unchanged.
struct NameFaultsIo : FileIo {
  Faults names;
  int rename(const char* a, const char* b) override { return names.inject() ? -1 : FileIo::rename(a, b); }
  int unlink(const char* p) override { return names.inject() ? -1 : FileIo::unlink(p); }
  int rmdir(const char* p) override { return names.inject() ? -1 : FileIo::rmdir(p); }
  int mkdir(const char* p, mode_t m) override { return names.inject() ? -1 : FileIo::mkdir(p, m); }
};

// Each case runs once with no failure and once with EIO, always after one EINTR. At least 2 calls
// proves the call went through the file layer and was retried.
TEST(FileNames, NameCallsGoThroughTheFileLayer) {
  using Io = std::shared_ptr<FileIo>;
  struct Case {
    const char* name;
    Result<void> (*call)(const Io& io, const fs::path& dir);
    const char* exists_after;  // a name the call makes when it succeeds, "" for none
    const char* gone_after;    // a name the call removes when it succeeds
  };
  const Case cases[] = {
      {"rename", [](const Io& io, const fs::path& d) { return rename_path(io, d / "a", d / "b"); }, "b", "a"},
      {"remove a file", [](const Io& io, const fs::path& d) { return remove_path(io, d / "a"); }, "", "a"},
      {"remove a folder", [](const Io& io, const fs::path& d) { return remove_path(io, d / "empty"); }, "", "empty"},
      {"make folders", [](const Io& io, const fs::path& d) { return create_directories_durably(io, d / "x" / "y"); },
       "x/y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int fail : {0, EIO}) {
      narvo::test::TempDir tmp("vosk-io-names");
      { auto f = File::open(FileIo::real(), tmp.path() / "a", O_RDWR | O_CREAT); ASSERT_TRUE(f); }
      fs::create_directory(tmp.path() / "empty");
      auto io = std::make_shared<NameFaultsIo>();
      io->names.eintr = 1;
      io->names.fail_errno = fail;
      Result<void> r = c.call(io, tmp.path());
      EXPECT_GE(io->names.calls, 2) << "the call was not made through the file layer, or not retried";
      if (fail == 0) {
        ASSERT_TRUE(r) << r.error().debug();
        if (*c.exists_after) {
          EXPECT_TRUE(fs::exists(tmp.path() / c.exists_after));
        }
        if (*c.gone_after) {
          EXPECT_FALSE(fs::exists(tmp.path() / c.gone_after));
        }
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().io_error(), IoError::from_os(EIO));
        // A failed removal or rename leaves the old name in place.
        if (*c.gone_after) {
          EXPECT_TRUE(fs::exists(tmp.path() / c.gone_after));
        }
      }
    }
  }
}

// remove_path passes the OS errors through: ENOENT for a missing name and ENOTEMPTY for a folder
// with contents, which is left as it was.
TEST(FileNames, RemovingWhatIsNotThereOrAFullFolderFails) {
  narvo::test::TempDir tmp("vosk-io-names");
  fs::create_directories(tmp.path() / "full" / "x");
  auto missing = remove_path(FileIo::real(), tmp.path() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().raw_os_error(), ENOENT);
  auto full = remove_path(FileIo::real(), tmp.path() / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().io_error().raw_os_error(), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(tmp.path() / "full" / "x"));
}

}  // namespace
}  // namespace vosk
