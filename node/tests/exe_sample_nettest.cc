// The sample node that scripts/prepare-sample-node.sh makes with narvo-make-keyfile and
// narvo-make-sample-index: the daemon unlocks it with its password and opens its index, and
// the script never overwrites a node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

Outcome prepare(const std::filesystem::path& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {std::string(NARVO_SOURCE_DIR) + "/scripts/prepare-sample-node.sh", dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string build = std::filesystem::path(NARVO_MAKE_KEYFILE_EXE).parent_path().string();
  Spawned p = spawn("/bin/bash", args, {{"NARVO_BUILD_DIR", build}});
  return wait_for(p);
}

TEST(ExeSample, PreparedNodeUnlocksWithItsPasswordOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> password;  // none: the generated one
  };
  const Case cases[] = {{{"sample pass word"}, "sample pass word"}, {{}, std::nullopt}};
  for (const auto& c : cases) {
    TempDir tmp;
    const auto dir = tmp / "node";
    const Outcome made = prepare(dir, c.args);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(std::filesystem::file_size(dir / "keyfile"), 92u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "keyfile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pw = c.password ? *c.password : lines(read_file(dir / "sample-password")).at(0);
    EXPECT_GE(pw.size(), 16u);
    // The sample index and the chunk files of its entries (three chunks).
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "index.db" / "db"));
    std::size_t chunk_files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data")) chunk_files += e.is_regular_file();
    EXPECT_EQ(chunk_files, 3u);

    const Env env = {{"NARVO_HOME", dir.string()}};
    const Outcome ok = run_node({"start"}, env, pw + "\n");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("Starting narvo daemon..."), std::string::npos);
    EXPECT_NE(ok.out.find("narvo_node: Daemon stopped"), std::string::npos) << ok.out;
    const Outcome bad = run_node({"start"}, env, pw + "x\n");
    EXPECT_EQ(bad.err, "Error: Invalid password\n");

    // A second preparation refuses and leaves the key file as it was.
    const std::string before = read_file(dir / "keyfile");
    const Outcome again = prepare(dir, {"other"});
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(read_file(dir / "keyfile"), before);
  }
}

// One password rule for the preparing tools and the daemon: a password that the daemon
// would read differently typed and piped (white space at its ends), or that a terminal
// acts on (control characters), is refused before any file is written.
TEST(ExeSample, APasswordThatCouldNotBeTypedIsRefused) {
  struct Case {
    const char* name;
    std::string password;
    std::string reason;
  };
  const std::string white = "the password begins or ends with white space";
  const std::string control = "the password holds a control character or a second line";
  const Case cases[] = {
      {"spaces around it", " pw ", white},
      {"a space after it", "pw ", white},
      {"a tab before it", "\tpw", white},
      {"a no-break space after it", "pw\xc2\xa0", white},
      {"a carriage return after it", "pw\r", white},
      {"a second line", "pw\nmore", control},
      {"Ctrl-U inside", "p\x15w", control},
      {"DEL inside", "p\x7fw", control},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const Outcome made = prepare(tmp / "node", {c.password});
    EXPECT_EQ(made.status, 1) << c.name;
    EXPECT_NE(made.err.find("narvo-make-keyfile: " + c.reason), std::string::npos) << c.name << ": " << made.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "node")) << c.name << ": something was written";
  }
}

TEST(ExeSample, TwoKeyFilesForTheSamePasswordDiffer) {
  TempDir tmp;
  ASSERT_EQ(prepare(tmp / "a", {"same"}).status, 0);
  ASSERT_EQ(prepare(tmp / "b", {"same"}).status, 0);
  const std::string a = read_file(tmp / "a" / "keyfile"), b = read_file(tmp / "b" / "keyfile");
  EXPECT_NE(a.substr(0, 32), b.substr(0, 32));   // salt
  EXPECT_NE(a.substr(32, 12), b.substr(32, 12));  // nonce
}

}  // namespace
