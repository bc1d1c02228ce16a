// The local store: opening in a data directory, listing the file index from the engine's
// default tree (from a database written by the engine and from one written byte by byte
// from the file format), its errors, and chunks read through it.
#include "core/src/local_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/src/records.h"
#include "engine/src/db.h"
#include "engine/tests/support/handmade_db.h"
#include "engine/tests/support/tree_writer.h"
#include "tests/support/temp_dir.h"

namespace narvo::core {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // Writes `entries` (Del for a missing value) into index.db with the engine's own writer,
  // then closes the database.
  void write(const std::vector<std::pair<std::string, std::optional<std::string>>>& entries) {
    // Opens index.db through the engine with no Store involved; db closes when write returns,
    // which releases the lock so a later Store::open_in can take it. An ASSERT failing here
    // returns from write only, not from the test.
    vosk::Config config;
    config.path(dir_ / "index.db");
    auto db = config.open();
    ASSERT_TRUE(db) << db.error().display();
    for (const auto& [k, v] : entries) {
      // Writes go in order, so a later write to the same key wins: a Set then a Del leaves the key
      // absent.
      auto r = vosk::testing::tree_write(db->default_tree, k, v);
      ASSERT_TRUE(r) << r.error().display();
    }
  }

  // temp_ must stay declared before dir_: members initialise in declaration order, so dir_ reads
  // the path of an already built directory.
  narvo::test::TempDir temp_{"store"};
  fs::path dir_ = temp_.path();
};

// Builds the written form of an entry with no chunks whose field after modified is modified + 1,
// so ("/x", 1) gives 1 and 2.
std::string entry_json(const std::string& path, std::uint64_t modified) {
  FileEntry e{path, modified, modified + 1, {}};
  std::string out;
  write_json(out, e);
  return out;
}

// Keeps the order of the listing, so comparing paths checks order as well as membership.
std::vector<std::string> paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.path);
  return out;
}

TEST_F(StoreTest, OpenCreatesDataAndIndexAndAnEmptyIndexListsEmpty) {
  // Opening an empty directory creates data/ and an index.db holding db and conf, and the new
  // index lists nothing.
  auto store = Store::open_in(dir_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  EXPECT_TRUE(fs::exists(dir_ / "index.db" / "db"));
  EXPECT_TRUE(fs::exists(dir_ / "index.db" / "conf"));
  EXPECT_EQ(store->chunks_dir(), dir_ / "data");
  auto list = store->list_files();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, OpenUsesTheDataDirectoryAndKeepsAnExistingChunkDirectory) {
  // A chunk directory with a file in it exists before open, to show that open leaves it in place.
  fs::create_directories(dir_ / "home" / "data" / "ab");
  std::ofstream(dir_ / "home" / "data" / "ab" / "keep") << "x";
  // Saved so the variable can be put back; it is restored right after open and before any ASSERT,
  // since a failed ASSERT returns early and would leave it changed for later tests.
  const char* old = std::getenv("NARVO_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("NARVO_HOME", (dir_ / "home").c_str(), 1);
  auto store = Store::open();
  if (saved) ::setenv("NARVO_HOME", saved->c_str(), 1); else ::unsetenv("NARVO_HOME");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->chunks_dir(), dir_ / "home" / "data");
  EXPECT_TRUE(fs::exists(dir_ / "home" / "data" / "ab" / "keep"));
  EXPECT_TRUE(fs::exists(dir_ / "home" / "index.db" / "db"));
}

TEST_F(StoreTest, OpenFailures) {
  {  // a file where the chunk directory belongs
    // A regular file named data makes creating the chunk directory fail; it is removed at the end
    // of the block so the next case starts from an empty directory.
    std::ofstream(dir_ / "data") << "x";
    auto store = Store::open_in(dir_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), CoreError::Kind::Io);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(store.error().message().rfind("IO error: ", 0), 0u) << store.error().message();
    fs::remove(dir_ / "data");
  }
  {  // the database is held by another open
    // first keeps the database lock held until the block ends.
    auto first = Store::open_in(dir_);
    ASSERT_TRUE(first) << first.error().message();
    auto second = Store::open_in(dir_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), CoreError::Kind::Database);
    EXPECT_EQ(second.error().message().rfind("Database error: ", 0), 0u) << second.error().message();
    EXPECT_NE(second.error().message().find("could not acquire lock on \"" + (dir_ / "index.db" / "db").string() + "\": "),
              std::string::npos)
        << second.error().message();
    // The message is the kind's prefix followed by its single cause.
    ASSERT_EQ(second.error().causes().size(), 1u);
    EXPECT_EQ("Database error: " + second.error().causes()[0], second.error().message());
  }
  // Released with the last copy: the directory opens again at once.
  EXPECT_TRUE(Store::open_in(dir_));
}

// The listing taken as text through the cursor: each entry's written form, or the error
// that ended it.
narvo::Expected<std::vector<std::string>, CoreError> listed_texts(const Store& store) {
  auto cursor = store.files();
  std::vector<std::string> texts;
  std::string text;
  // A false step means the entries ran out; otherwise the step is an Expected, and an error stops
  // the listing and is returned as is.
  while (auto step = cursor->next_json(text)) {
    if (!*step) return narvo::unexpected(std::move(*step).error());
    // exchange hands the text over and leaves the buffer empty for the next step.
    texts.push_back(std::exchange(text, {}));
  }
  // The step that ends the listing must leave the buffer untouched.
  EXPECT_TRUE(text.empty());
  return texts;
}

std::vector<std::string> written(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  // to_json gives each entry's written form, which the listed texts must match exactly.
  for (const FileEntry& e : entries) out.push_back(to_json(e));
  return out;
}

TEST_F(StoreTest, ListsExactlyTheKeysFromFileColonToFileSemicolonInKeyOrder) {
  // Only keys from "file:" up to but excluding "file;" (';' is the byte after ':') are listed. The
  // five keys outside that range carry invalid JSON, so listing would fail if any of them were
  // parsed. "file:" itself is inside and gives the empty path, and "file:/\xff" sorts after /a, /b
  // and the deleted /c.
  write({{"file", "not json"},
         {"file;", "not json"},
         {"filez", "not json"},
         {"fild:", "not json"},
         {"aaaa", "not json"},
         {"file:/b", entry_json("/b", 1)},
         {"file:/a", entry_json("/a", 2)},
         {"file:", entry_json("", 3)},
         {"file:/\xff", entry_json("/after-every-ascii-key", 4)},
         {"file:/c", entry_json("/gone", 5)},
         {"file:/c", std::nullopt}});
  auto store = Store::open_in(dir_);
  ASSERT_TRUE(store) << store.error().message();
  auto list = store->list_files();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"", "/a", "/b", "/after-every-ascii-key"}));
  EXPECT_EQ((*list)[1].modified, 2u);
  // A second listing sees the same.
  auto again = store->list_files();
  // Listing neither consumes nor changes the index.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *list);
}

TEST_F(StoreTest, ListsAnIndexSpreadOverManyLeavesAfterSplitsAndMerges) {
  std::vector<std::pair<std::string, std::optional<std::string>>> writes;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    // Every number has six digits, so key order equals numeric order and want is already in
    // listing order.
    std::string p = "/dir/" + std::to_string(100000 + i);
    writes.emplace_back("file:" + p, entry_json(p, static_cast<std::uint64_t>(i)));
  }
  for (int i = 0; i < 3000; ++i) {  // every third one removed again, most of a middle run too
    std::string p = "/dir/" + std::to_string(100000 + i);
    // For example, i = 1005 is removed by the middle run, 1010 stays (not a multiple of 3, and a
    // multiple of 10), and 1020 is removed as a multiple of 3.
    bool removed = i % 3 == 0 || (i > 1000 && i < 2000 && i % 10 != 0);
    if (removed) writes.emplace_back("file:" + p, std::nullopt);
    else want.push_back(p);
  }
  write(writes);
  auto store = Store::open_in(dir_);
  ASSERT_TRUE(store) << store.error().message();
  auto list = store->list_files();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(paths(*list), want);
  // check_tree reports nothing for the tree left behind by the splits and merges.
  EXPECT_TRUE(vosk::testing::check_tree(store->database().default_tree).empty());
}

TEST_F(StoreTest, AValueThatIsNotAFileEntryFailsTheWholeListing) {
  struct Case {
    const char* value;
    bool ok;
    const char* message_start;
  };
  // Each value goes under file:/m, between two valid entries, so a failure shows that the whole
  // listing fails rather than one entry being skipped. Accepted forms include trailing whitespace,
  // the array form, reordered fields, an escaped character and an unknown field inside a chunk.
  const Case cases[] = {
      {"{\"path\":\"/x\",\"modified\":1,\"size\":2,\"chunks\":[]} \n\t\r\n", true, ""},
      {"[\"/x\",1,2,[]]", true, ""},
      // Read forms whose written form differs: the text listed is the written one.
      {"{\"chunks\":[],\"size\":2,\"modified\":1,\"path\":\"/x\"}", true, ""},
      {"{\"path\":\"/\\u0078\",\"modified\":1,\"size\":2,\"chunks\":[]}", true, ""},
      {"{\"path\":\"/x\",\"modified\":1,\"size\":2,\"chunks\":[{\"hash\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"size\":3,\"hints\":[]}]}",
       true, ""},
      {"{\"path\":\"/x\",\"modified\":1,\"size\":2,\"chunks\":[{\"hash\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"size\":3,\"hints\":[\"a\"],\"x\":1}]}",
       true, ""},
      {"{\"path\":\"/x\",\"modified\":1,\"size\":2,\"chunks\":[]} x", false,
       "Serialization error: trailing characters at line 1 column "},
      {"not json", false, "Serialization error: "},
      {"{\"modified\":1,\"size\":2,\"chunks\":[]}", false, "Serialization error: missing field `path` at line 1 column "},
      {"", false, "Serialization error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The previous iteration's store is gone by now and has released the lock; the index is
    // rebuilt from nothing so no value from an earlier case remains.
    fs::remove_all(dir_ / "index.db");
    write({{"file:/a", entry_json("/a", 1)}, {"file:/m", std::string(c.value)}, {"file:/z", entry_json("/z", 2)}});
    auto store = Store::open_in(dir_);
    ASSERT_TRUE(store) << store.error().message();
    auto list = store->list_files();
    auto texts = listed_texts(*store);
    if (c.ok) {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_EQ(paths(*list), (std::vector<std::string>{"/a", "/x", "/z"}));
      ASSERT_TRUE(texts) << texts.error().message();
      // The texts are the entries' written form, not the stored bytes, so reordered or escaped
      // input comes back normalised.
      EXPECT_EQ(*texts, written(*list));
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().kind(), CoreError::Kind::Serialization);
      EXPECT_EQ(list.error().message().rfind(c.message_start, 0), 0u) << list.error().message();
      ASSERT_FALSE(texts);
      // The cursor stops with the same error the listing gave.
      EXPECT_EQ(texts.error().message(), list.error().message());
    }
  }
}

// A database that no code of the engine wrote: its catalogue, counter, nodes (prefix
// compressed, linked, one in a blob file), a canceled reservation, a batch manifest, a
// segment closed by a Cap and a freed page, all encoded by hand.
TEST_F(StoreTest, ListsAnIndexWrittenByteByByteFromTheFileFormat) {
  handmade::IndexDb db = handmade::write_index_db(dir_ / "index.db");
  std::vector<FileEntry> want;
  // want follows the iteration order of db.index, which the listing must reproduce.
  for (const auto& [key, value] : db.index) {
    auto e = file_entry_from_json(std::span<const std::uint8_t>(value.data(), value.size()));
    ASSERT_TRUE(e) << e.error().message();
    want.push_back(*e);
  }
  ASSERT_EQ(want.size(), 9u);
  // The store from the first pass is destroyed at the end of the iteration, so the second open can
  // take the lock and reads what recovery left.
  for (int open = 0; open < 2; ++open) {  // after recovery, and after a reopen of its result
    auto store = Store::open_in(dir_);
    ASSERT_TRUE(store) << store.error().message();
    auto list = store->list_files();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(paths(*list), paths(want));
    EXPECT_EQ(*list, want);
    auto texts = listed_texts(*store);
    ASSERT_TRUE(texts) << texts.error().message();
    EXPECT_EQ(*texts, written(want));
    EXPECT_EQ((*list)[2].modified, 20u);                            // the later Set of /b
    EXPECT_EQ((*list)[7].path.size(), handmade::long_path().size());  // from the blob file
    EXPECT_EQ((*list)[1].chunks.at(0).hints.to_vector(), std::vector<std::string>{"x"});
    EXPECT_TRUE(vosk::testing::check_tree(store->database().default_tree).empty());
  }
}

TEST_F(StoreTest, ChunksAreReadFromTheDataDirectory) {
  auto store = Store::open_in(dir_);
  ASSERT_TRUE(store) << store.error().message();
  ChunkId id;
  // The id is 32 bytes, 0xab followed by 31 bytes of 0x01; its file lives at data/<hex of the
  // first byte>/<hex of all bytes>.
  id.fill(0x01);
  id[0] = 0xab;
  std::string hex = "ab";
  for (int i = 0; i < 31; ++i) hex += "01";
  // A missing chunk file is an error naming the id in hex, not an empty result.
  auto missing = store->get_chunk(id, 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Chunk not found: " + hex);
  fs::create_directories(dir_ / "data" / "ab");
  std::ofstream(dir_ / "data" / "ab" / hex, std::ios::binary) << "bytes";
  auto got = store->get_chunk(id, 1024);
  ASSERT_TRUE(got) << got.error().message();
  // With the file present, the result holds exactly the bytes written to it.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "bytes");
}

}  // namespace
}  // namespace narvo::core
