// Reads of the node's own small files: bounded, from regular files only, and never waiting
// on what stands at the path (a FIFO without a writer, a device that never ends).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "core/src/config.h"
#include "core/src/file_read.h"
#include "core/src/keyfile.h"
#include "tests/support/sparse_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using narvo::core::Links;
using narvo::core::read_regular_file;
using narvo::test::TempDir;

// Asks make_sparse_file for a file exactly as long as the text. A fatal ASSERT in this void helper
// returns only from the helper, not from the calling test.
void write(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(narvo::test::make_sparse_file(p, text.size(), text));
}

// Returns the content or, on failure, the error message, so one EXPECT_EQ covers both outcomes.
// The bound of 64 is well above the four bytes of the "kept" target.
std::string read_back(const fs::path& p) {
  auto got = read_regular_file(p, 64);
  return got ? *got : got.error().message();
}

TEST(FileRead, OnlyRegularFilesWithinTheBound) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes the file at the path
    // This is the largest size in bytes that the read accepts, and it is inclusive: with 16, a
    // 16-byte file is read whole and a 17-byte one is refused.
    std::size_t max;
    // Says whether a symbolic link at the path is followed to its target or refused without
    // opening it.
    Links links;
    std::optional<std::string> content;  // none: refused with `error`
    std::string error;
  };
  // Each maker captures its argument by value, so it outlives the table entry's construction and
  // can run later in the loop.
  const auto text = [](std::string t) { return [t](const fs::path& p) { write(p, t); }; };
  const auto link_to = [](fs::path target) { return [target](const fs::path& p) { fs::create_symlink(target, p); }; };
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  // Directory and missing-path failures arrive as OS errors, so their expected text is built from
  // strerror at run time.
  const std::string eisdir = std::string(std::strerror(EISDIR)) + " (os error 21)";
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";
  // Opening a FIFO for reading blocks until a writer appears. The FIFO rows can therefore pass
  // only if the reader refuses the path without such a wait.
  const Case cases[] = {
      {"a small file", text("abc"), 16, Links::Follow, "abc", ""},
      {"an empty file", text(""), 16, Links::Follow, "", ""},
      {"just the bound", text("0123456789abcdef"), 16, Links::Follow, "0123456789abcdef", ""},
      {"a byte past the bound", text("0123456789abcdefX"), 16, Links::Follow, std::nullopt,
       "file too large (more than 16 bytes)"},
      {"a sparse file of 64 GiB",
       [](const fs::path& p) { ASSERT_TRUE(narvo::test::make_sparse_file(p, 64ull << 30, "{")); }, 1 << 20,
       Links::Follow, std::nullopt, "file too large (more than 1 MiB)"},
      {"a FIFO without a writer", fifo, 16, Links::Follow, std::nullopt, "a FIFO, not a regular file"},
      {"a link to /dev/zero", link_to("/dev/zero"), 16, Links::Follow, std::nullopt,
       "a character device, not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 16, Links::Follow, std::nullopt, eisdir},
      {"nothing", [](const fs::path&) {}, 16, Links::Follow, std::nullopt, enoent},
      // /proc files report a size of 0: the bound holds on what is read.
      {"a link to a /proc file", link_to("/proc/self/maps"), 16, Links::Follow, std::nullopt,
       "file too large (more than 16 bytes)"},
      {"a link to a file, followed", link_to("target"), 16, Links::Follow, "kept", ""},
      {"a link to a file, refused", link_to("target"), 16, Links::Refuse, std::nullopt,
       "a symbolic link, not followed"},
      {"a link to a FIFO, refused", link_to("fifo"), 16, Links::Refuse, std::nullopt, "a symbolic link, not followed"},
      {"a regular file, links refused", text("abc"), 16, Links::Refuse, "abc", ""},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's file from meeting the next. Each directory also
    // holds "target" and "fifo" for the link cases. link_to("target") makes a relative link, which
    // resolves against the link's own directory and so reaches this target.
    TempDir dir("narvo-file-read-test");
    write(dir / "target", "kept");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const fs::path path = dir / "file";
    c.make(path);
    const auto got = read_regular_file(path, c.max, c.links);
    if (c.content) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.content) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // After every case, including refused links to it, the target must still read "kept", so no
    // case changed it through the link.
    EXPECT_EQ(read_back(dir / "target"), "kept") << c.name;
  }
}

// The node's two readers on the same kinds of file: the key file beyond its bound is a
// format error, config.json beyond its bound or of the wrong kind an I/O error.
TEST(FileRead, KeyFileAndConfigurationAreBounded) {
  // KeyFile::load is given the directory and reads "keyfile" inside it. A 1 GiB sparse file there
  // is refused as a crypto format error, not read.
  TempDir dir("narvo-file-read-test");
  ASSERT_TRUE(narvo::test::make_sparse_file(dir / "keyfile", 1ull << 30));
  auto kf = narvo::core::KeyFile::load(dir.path());
  ASSERT_FALSE(kf);
  EXPECT_EQ(kf.error().message(), "Crypto error: Invalid keyfile format");

  // A key file of exactly kKeyFileMaxSize loads, so this bound is inclusive too.
  ASSERT_TRUE(narvo::test::make_sparse_file(dir / "keyfile", narvo::core::kKeyFileMaxSize));
  EXPECT_TRUE(narvo::core::KeyFile::load(dir.path())) << "a key file within the bound is read";

  // The config file is one byte over kConfigMaxSize. Its refusal surfaces as an I/O error carrying
  // read_regular_file's message.
  ASSERT_TRUE(narvo::test::make_sparse_file(dir / "config.json", narvo::core::kConfigMaxSize + 1, "{"));
  auto large = narvo::core::Config::load_from(dir / "config.json");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "IO error: file too large (more than 1 MiB)");

  fs::remove(dir / "config.json");
  // The old file is removed first because mkfifo fails when the path already exists.
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);
  auto fifo = narvo::core::Config::load_from(dir / "config.json");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), narvo::core::CoreError::Kind::Io);
  // The FIFO refusal keeps the reader's message as the single cause under the Io kind.
  EXPECT_EQ(fifo.error().causes(), std::vector<std::string>{"a FIFO, not a regular file"});
}

}  // namespace
