// Chunk files read by id: their place, their errors, and the size bound that keeps a
// large file out of memory.
#include "core/src/chunk_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace narvo::core {
namespace {

namespace fs = std::filesystem;

// Each test gets a ChunkFiles rooted in a fresh temporary directory.
class ChunkFilesTest : public ::testing::Test {
 protected:
  // Writes content straight to path_of(id), creating the two-digit directory first, so a test can
  // lay out chunk files without any writing API.
  void put(const ChunkFiles& files, const ChunkId& id, const std::string& content) {
    fs::create_directories(files.path_of(id).parent_path());
    std::ofstream(files.path_of(id), std::ios::binary) << content;
  }

  narvo::test::TempDir temp_{"chunkfiles"};
  // dir_ is initialized after temp_ because it is declared after it; reordering the two fields
  // would read the path of an unconstructed TempDir.
  fs::path dir_ = temp_.path();
};

// Builds an id whose first byte picks the directory and whose other 31 bytes are all `rest`. For
// example, id_of(0xab, 0x01) is "ab" followed by "01" thirty-one times.
ChunkId id_of(std::uint8_t first, std::uint8_t rest) {
  ChunkId id;
  id.fill(rest);
  id[0] = first;
  return id;
}

TEST_F(ChunkFilesTest, AChunkLivesUnderItsFirstTwoDigitsByAllSixtyFour) {
  ChunkFiles files(dir_);
  const ChunkId id = id_of(0xab, 0x01);
  EXPECT_EQ(files.path_of(id), dir_ / "ab" / to_hex(id));
  std::string hex = "ab";
  for (int i = 0; i < 31; ++i) hex += "01";
  EXPECT_EQ(to_hex(id), hex);
  put(files, id, "hello");
  auto got = files.read(id, 100);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));

  // An empty file read with a bound of 0 gives an empty vector, not nullopt, because the bound is
  // inclusive.
  put(files, id_of(0, 0), "");
  auto empty = files.read(id_of(0, 0), 0);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(ChunkFilesTest, MissingIsChunkNotFoundAndADirectoryIsAnIoError) {
  ChunkFiles files(dir_);
  const ChunkId id = id_of(0x12, 0x34);
  auto missing = files.read(id, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::ChunkNotFound);
  EXPECT_EQ(missing.error().message(), "Chunk not found: " + to_hex(id));

  // A directory at the chunk's path exists but cannot be read as a file, so it is an Io error
  // carrying EISDIR rather than ChunkNotFound.
  fs::create_directories(files.path_of(id));
  auto dir = files.read(id, 100);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(dir.error().io_error()->raw_os_error(), EISDIR);
}

TEST_F(ChunkFilesTest, AFileLargerThanTheBoundIsNotRead) {
  ChunkFiles files(dir_);
  const ChunkId id = id_of(0x55, 0x55);
  put(files, id, std::string(1000, 'x'));
  auto exact = files.read(id, 1000);
  ASSERT_TRUE(exact && exact->has_value());
  EXPECT_EQ((*exact)->size(), 1000u);
  // One byte over the bound is still success, but with nullopt in place of the data; it is not an
  // error.
  auto over = files.read(id, 999);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->has_value());
}

TEST_F(ChunkFilesTest, AnEndlessFileIsCutAtTheBoundAndAFifoDoesNotBlock) {
  ChunkFiles files(dir_);
  // /dev/zero under a chunk's name: no size to look at, endless content.
  const ChunkId endless = id_of(0x0e, 0x0e);
  fs::create_directories(files.path_of(endless).parent_path());
  // /dev/zero reports no usable size, so the bound has to be enforced while reading, and the read
  // ends as over the bound.
  fs::create_symlink("/dev/zero", files.path_of(endless));
  auto cut = files.read(endless, 4096);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->has_value());

  const ChunkId fifo = id_of(0xf1, 0xf0);
  fs::create_directories(files.path_of(fifo).parent_path());
  // A FIFO with no writer must neither block the read nor fail it; it reads as empty content.
  ASSERT_EQ(::mkfifo(files.path_of(fifo).c_str(), 0600), 0);
  auto nothing = files.read(fifo, 10);  // returns at once, no writer
  ASSERT_TRUE(nothing && nothing->has_value());
  EXPECT_TRUE((*nothing)->empty());
}

}  // namespace
}  // namespace narvo::core
