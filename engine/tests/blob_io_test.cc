/*
 * Tests the blob store's file format and its failure handling. write_blob lays out a 4-byte
 * little-endian CRC-32 of everything after it, then a kind byte, then the payload. read_blob
 * checks and decodes that layout, and remove_blob deletes the file. The Blobs fixture points a
 * RunningConfig at a fresh temporary directory that already has a blobs subdirectory, and its file
 * and put helpers read or overwrite blob files directly, bypassing the store, so tests can inspect
 * and damage them. Log captures check the trace, debug and warn lines each path emits, and an
 * injected FileIo records which files get fsynced.
 */
#include "engine/src/pagecache/blob_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/src/crc32.h"
#include "engine/src/sys_limits.h"
#include "engine/tests/support/log_capture.h"
#include "tests/support/sparse_file.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<std::uint8_t>;
using log::Level;

// Log target of the blob code; every log count below filters on it.
constexpr std::string_view kTarget = "vosk::pagecache::blob_io";

class Blobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Created here because write_blob does not create it: WriteFailuresAreIoErrors removes it and
    // gets ENOENT.
    fs::create_directories(dir_ / "blobs");
    Config c;
    c.path(dir_);
    rc_.emplace(c, Arc<File>());
  }

  Bytes8 file(Lsn lsn) {
    std::ifstream in(rc_->blob_path(lsn), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Truncates and overwrites, so a test can swap in damaged or hand-built bytes without going
  // through write_blob.
  void put(Lsn lsn, const Bytes8& bytes) {
    std::ofstream out(rc_->blob_path(lsn), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  narvo::test::TempDir tmp_{"vosk-blob-test"};
  fs::path dir_;
  std::optional<RunningConfig> rc_;
};

TEST_F(Blobs, WriteReadRemoveWithTheExactLayout) {
  testing::LogCapture logs;
  Bytes8 data(100000);
  // Byte i is i*7 mod 256, so the payload is not uniform and a shifted or misplaced byte would
  // show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_blob(*rc_, 524308, MessageKind::BlobNode, data));
  EXPECT_TRUE(fs::exists(dir_ / "blobs" / "524308"));
  auto bytes = file(524308);
  // 5 header bytes plus 100000 payload bytes gives 100005.
  ASSERT_EQ(bytes.size(), 5 + data.size());
  // Offset 4 holds the kind byte; BlobNode is expected to encode as 9.
  EXPECT_EQ(bytes[4], 9);
  // Rebuilds the stored CRC from bytes 0 to 3, low byte first; it covers the kind byte and the
  // payload, not itself.
  std::uint32_t stored = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  EXPECT_EQ(stored, crc32(std::span<const std::uint8_t>(bytes).subspan(4)));
  EXPECT_EQ(Bytes8(bytes.begin() + 5, bytes.end()), data);
  // encode_blob must produce the same bytes, so the in-memory encoder and the file writer agree.
  EXPECT_EQ(bytes, encode_blob(MessageKind::BlobNode, data));
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       "successfully wrote blob at \"" + rc_->blob_path(524308).string() + "\""),
            1u);

  auto back = read_blob(*rc_, 524308);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, MessageKind::BlobNode);
  EXPECT_EQ(back->second, data);

  ASSERT_TRUE(remove_blob(*rc_, 524308));
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "524308"));
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       "successfully removed blob at \"" + rc_->blob_path(524308).string() + "\""),
            1u);
}

TEST_F(Blobs, EmptyDataIsAFiveByteFile) {
  ASSERT_TRUE(write_blob(*rc_, 7, MessageKind::BlobLink, {}));
  auto bytes = file(7);
  ASSERT_EQ(bytes.size(), 5u);
  // With no payload, the CRC covers the kind byte alone; BlobLink is expected to encode as 11.
  std::uint8_t kind = 11;
  std::uint32_t crc = crc32(std::span<const std::uint8_t>(&kind, 1));
  EXPECT_EQ(bytes, (Bytes8{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                           static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24), 11}));
  auto back = read_blob(*rc_, 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, MessageKind::BlobLink);
  EXPECT_TRUE(back->second.empty());
}

TEST_F(Blobs, EveryFlippedBitIsCorruptionNamingTheBlob) {
  testing::LogCapture logs;
  Bytes8 data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(write_blob(*rc_, 42, MessageKind::BlobMeta, data));
  const auto good = file(42);
  int flips = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Flips bits 0, 3 and 6 of each byte: the 13-byte file (5 header plus 8 payload) gives 39
    // damaged reads, and each one must fail.
    for (int bit = 0; bit < 8; bit += 3) {
      auto bad = good;
      bad[i] ^= static_cast<std::uint8_t>(1 << bit);
      put(42, bad);
      auto r = read_blob(*rc_, 42);
      ASSERT_FALSE(r) << i << ":" << bit;
      // Header and payload damage give the same error, naming the blob as DiskPointer::new_blob(0,
      // 42).
      EXPECT_EQ(r.error(), Error::corruption(DiskPointer::new_blob(0, 42)));
      EXPECT_EQ(r.error().display(), "Read corrupted data at file offset Some(Blob(0, 42)) backtrace ()");
      ++flips;
    }
  }
  // One warning per damaged read, so no detection goes unlogged.
  EXPECT_EQ(logs.count(Level::Warn, kTarget, "blob 42 failed crc check!"), static_cast<std::size_t>(flips));
}

// A blob file larger than the process could ever hold (a sparse file: no disk space) is an
// Io error, not an allocation that ends the process.
TEST_F(Blobs, AFileTooLargeForMemoryIsAnIoError) {
  const std::uint64_t limit = buffer_memory_limit();
  if (limit == 0) GTEST_SKIP() << "no memory limit known on this host";
  // At least 8 GiB and at least 4096 bytes over the limit, so the size exceeds the limit on any
  // host.
  const std::uint64_t size = std::max<std::uint64_t>(8ull << 30, limit + 4096);
  ASSERT_TRUE(narvo::test::make_sparse_file(rc_->blob_path(9), size, std::string_view("\0\0\0\0\x09", 5)));
  auto r = read_blob(*rc_, 9);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_io()) << r.error().display();
  EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::OutOfMemory);
  EXPECT_EQ(r.error().display(), "IO error: file too large to read into memory");
}

TEST_F(Blobs, UnknownKindByteReadsAsCorrupted) {
  // Kind byte 200 is unknown; bytes 0 to 3 are then filled with the real CRC, so the checksum
  // passes and only the kind is odd.
  Bytes8 content = {0, 0, 0, 0, 200, 9, 9};
  std::uint32_t crc = crc32(std::span<const std::uint8_t>(content).subspan(4));
  for (int i = 0; i < 4; ++i) content[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  put(5, content);
  auto r = read_blob(*rc_, 5);
  // An unknown kind still reads successfully, as Corrupted with the payload intact.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, MessageKind::Corrupted);
  EXPECT_EQ(r->second, (Bytes8{9, 9}));
}

TEST_F(Blobs, ShortFilesAndMissingFilesAreIoErrors) {
  testing::LogCapture logs;
  // All three sizes are under the 5-byte header; even 4 bytes, a whole CRC, logs the same initial
  // CRC line, which is why the count below is 3.
  for (std::size_t n : {0u, 3u, 4u}) {
    put(9, Bytes8(n, 1));
    auto r = read_blob(*rc_, 9);
    ASSERT_FALSE(r) << n;
    ASSERT_TRUE(r.error().is_io()) << n;
    EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::UnexpectedEof) << n;
  }
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       fmt::format("failed to read the initial CRC bytes in the blob at 9: {:?}",
                                   IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"))),
            3u);
  // A blob never written fails to open, and the error keeps ENOENT as its raw OS code.
  auto missing = read_blob(*rc_, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().raw_os_error(), ENOENT);
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       fmt::format("failed to open file for blob read at 10: {:?}", IoError::from_os(ENOENT))),
            1u);
}

TEST_F(Blobs, ExistingBlobIsNeverOverwritten) {
  ASSERT_TRUE(write_blob(*rc_, 11, MessageKind::BlobNode, Bytes8{1, 2, 3}));
  auto before = file(11);
  // The second write fails with EEXIST and leaves the first file's bytes untouched.
  auto r = write_blob(*rc_, 11, MessageKind::BlobNode, Bytes8{4, 5, 6, 7});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().raw_os_error(), EEXIST);
  EXPECT_EQ(file(11), before);
}

TEST_F(Blobs, RemovingAMissingBlobSucceedsAndLogsAtDebug) {
  testing::LogCapture logs;
  // Removing a missing blob reports success; the ENOENT only shows up in a debug line.
  EXPECT_TRUE(remove_blob(*rc_, 12));
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       "removing blob at \"" + rc_->blob_path(12).string() +
                           "\" failed: " + IoError::from_os(ENOENT).display()),
            1u);
}

// Records the file of every fsync (by its descriptor's link) and fails them with `fail`.
struct SyncRecordingIo : FileIo {
  std::vector<std::string> synced;
  int fail = 0;
  int fsync(int fd) override {
    char link[64];
    char target[4096] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not NUL-terminate, so the length it returns is used; a failed call (n <= 0)
    // records an empty string.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    synced.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (fail != 0) {
      errno = fail;
      return -1;
    }
    return FileIo::fsync(fd);
  }
};

TEST_F(Blobs, WriteReturnsOnlyOnceTheBlobAndItsDirectoryEntryAreDurable) {
  auto io = std::make_shared<SyncRecordingIo>();
  const RunningConfig rc(Config(rc_->config()).file_io(io), Arc<File>());
  ASSERT_TRUE(write_blob(rc, 13, MessageKind::BlobNode, Bytes8{1}));
  // Exactly two fsyncs in order: the blob file, then the blobs directory that holds its entry.
  ASSERT_EQ(io->synced.size(), 2u);
  EXPECT_EQ(fs::path(io->synced[0]), fs::canonical(rc.blob_path(13)));
  EXPECT_EQ(fs::path(io->synced[1]), fs::canonical(dir_ / "blobs"));

  // With every fsync failing, write_blob returns that EIO as its error.
  io->fail = EIO;
  auto r = write_blob(rc, 14, MessageKind::BlobNode, Bytes8{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error(), IoError::from_os(EIO));
}

TEST_F(Blobs, WriteFailuresAreIoErrors) {
  // Without the blobs directory, creating the file fails with ENOENT.
  fs::remove_all(dir_ / "blobs");
  auto r = write_blob(*rc_, 15, MessageKind::BlobNode, Bytes8{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().raw_os_error(), ENOENT);
}

}  // namespace
}  // namespace vosk
