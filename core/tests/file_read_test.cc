// Whole-file reads of the node's own files: a file too large for memory is an I/O error for
// every reader, never an allocation that ends the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/src/config.h"
#include "core/src/file_read.h"
#include "core/src/keyfile.h"
#include "engine/src/sys_limits.h"
#include "tests/support/sparse_file.h"
#include "tests/support/temp_dir.h"

namespace {

using narvo::core::Config;
using narvo::core::CoreError;
using narvo::core::IoErrorKind;
using narvo::core::KeyFile;
using narvo::core::read_file;

TEST(FileRead, AFileTooLargeForMemoryIsAnIoError) {
  const std::uint64_t limit = vosk::buffer_memory_limit();
  if (limit == 0) GTEST_SKIP() << "no memory limit known on this host";
  const std::uint64_t size = std::max<std::uint64_t>(8ull << 30, limit + 4096);
  narvo::test::TempDir dir("narvo-file-read-test");
  ASSERT_TRUE(narvo::test::make_sparse_file(dir / "keyfile", size));
  ASSERT_TRUE(narvo::test::make_sparse_file(dir / "config.json", size, "{"));

  auto whole = read_file(dir / "keyfile");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), IoErrorKind::OutOfMemory);
  EXPECT_EQ(whole.error().message(), "file too large to read into memory");

  auto kf = KeyFile::load(dir.path());
  ASSERT_FALSE(kf);
  EXPECT_EQ(kf.error().message(), "file too large to read into memory");

  auto config = Config::load_from(dir / "config.json");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(config.error().message(), "IO error: file too large to read into memory");

  // A small file still reads whole.
  narvo::test::make_sparse_file(dir / "small", 3, "abc");
  auto small = read_file(dir / "small");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "abc");
}

}  // namespace
