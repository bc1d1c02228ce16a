// A database whose `db` is written byte by byte from the file format alone (segment
// header, message headers and checksums, node, link, catalogue and counter bodies), not by
// the engine's encoders, is opened, checked and listed, and lists the same after a reopen.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/src/db.h"
#include "engine/tests/support/log_bytes.h"
#include "engine/tests/support/tree_writer.h"

namespace vosk {
namespace {

using testing::ByteVec;
using testing::varint_bytes;
using Model = std::map<std::string, std::string>;

// put copies raw bytes, and put_ivec writes a varint length followed by the bytes, so an empty
// string is only the encoded zero.
void put(ByteVec& out, const ByteVec& b) { out.insert(out.end(), b.begin(), b.end()); }
void put_ivec(ByteVec& out, const std::string& s) {
  put(out, varint_bytes(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// next, merging_child, merging, prefix_len, lo, hi, kind (0 leaf, 1 index), n, keys, then
// values or children.
ByteVec leaf_body(PageId next, std::uint8_t prefix_len, const std::string& lo, const std::string& hi,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  // Every key is written before any value, so a reader pairs the i-th key with the i-th value by
  // position. prefix_len is not applied here: callers pass keys that are already stripped, as page
  // 4 does with 5 for "file:".
  ByteVec b;
  put(b, varint_bytes(next));
  put(b, varint_bytes(0));
  b.push_back(0);
  b.push_back(prefix_len);
  put_ivec(b, lo);
  put_ivec(b, hi);
  b.push_back(0);
  put(b, varint_bytes(entries.size()));
  for (const auto& e : entries) put_ivec(b, e.first);
  for (const auto& e : entries) put_ivec(b, e.second);
  return b;
}
ByteVec index_body(const std::vector<std::pair<std::string, PageId>>& children) {
  // An index page has no next page, no merging state, no prefix and unbounded lo and hi. Its
  // separators come first, then the child page ids as varints.
  ByteVec b;
  put(b, varint_bytes(0));
  put(b, varint_bytes(0));
  b.push_back(0);
  b.push_back(0);
  put_ivec(b, "");
  put_ivec(b, "");
  b.push_back(1);
  put(b, varint_bytes(children.size()));
  for (const auto& c : children) put_ivec(b, c.first);
  for (const auto& c : children) put(b, varint_bytes(c.second));
  return b;
}
ByteVec set_body(const std::string& stored_key, const std::string& value) {
  // The leading byte selects the link: 0 sets and 1 deletes. The key is in the page's stored form,
  // so a link to page 4 uses "o", not "file:o".
  ByteVec b{0};
  put_ivec(b, stored_key);
  put_ivec(b, value);
  return b;
}
ByteVec del_body(const std::string& stored_key) {
  ByteVec b{1};
  put_ivec(b, stored_key);
  return b;
}

// Message kind bytes given to img.append for each record's header.
constexpr std::uint8_t kCounter = 5, kInlineMeta = 6, kInlineNode = 8, kInlineLink = 10;
constexpr std::uint64_t kSegment = 8192;

TEST(DbFormat, HandWrittenDatabaseOpensAndLists) {
  testing::DbDir d;
  testing::DbImage img(kSegment);
  img.begin_segment(0, 0);
  ByteVec meta;
  // The catalogue pairs each tree name with its root page id: the default tree is rooted at 3 and
  // "second" at 7.
  put_ivec(meta, "__vosk__default");
  put(meta, varint_bytes(3));
  put_ivec(meta, "second");
  put(meta, varint_bytes(7));
  img.append(kInlineMeta, META_PID, meta);
  img.append(kCounter, COUNTER_PID, varint_bytes(0));
  // Three leaves of the default tree; the middle one stores its keys without "file:".
  img.append(kInlineNode, 2, leaf_body(4, 0, "", "file:m", {{"", "empty"}, {"file", "f"}, {"file:a", "a"}, {"file:b", "b"}}));
  img.append(kInlineNode, 4, leaf_body(6, 5, "file:m", "file:q", {{"m", "m"}, {"n", "n"}}));
  img.append(kInlineNode, 6, leaf_body(0, 0, "file:q", "", {{"file:z", "z"}, {"file;", "semi"}, {std::string(1, '\xff'), "ff"}}));
  img.append(kInlineNode, 3, index_body({{"", 2}, {"file:m", 4}, {"file:q", 6}}));
  // Page 5 is unreachable. It must not show up in any listing, and check_tree must still accept
  // the tree.
  img.append(kInlineNode, 5, leaf_body(0, 0, "", "", {}));  // an empty page nobody points to
  img.append(kInlineNode, 7, leaf_body(0, 0, "", "", {{"k", "second tree"}}));
  // The links apply on top of their base pages: page 2 gains file:c, page 4 gains o and loses n,
  // and page 6 has file:z replaced by z2.
  img.append(kInlineLink, 2, set_body("file:c", "linked"));
  img.append(kInlineLink, 4, set_body("o", "o"));
  img.append(kInlineLink, 4, del_body("n"));
  img.append(kInlineLink, 6, set_body("file:z", "z2"));
  {
    std::ofstream out(d.dir / "db", std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.bytes().data()), static_cast<std::streamsize>(img.bytes().size()));
  }

  // "file:n" is missing because of its delete link, and "file:m" is the stored "m" with the 5-byte
  // prefix restored.
  const Model want = {{"", "empty"},     {"file", "f"}, {"file:a", "a"}, {"file:b", "b"},
                      {"file:c", "linked"}, {"file:m", "m"}, {"file:o", "o"}, {"file:z", "z2"},
                      {"file;", "semi"},  {std::string(1, '\xff'), "ff"}};
  // The second round reads back whatever the first open persisted, so it must list the same as the
  // hand-written image.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto opened = d.config(kSegment).flush_every_ms(std::nullopt).open();
    ASSERT_TRUE(opened) << opened.error().debug();
    std::optional<Db> db(std::move(*opened));
    EXPECT_EQ(db->default_tree.root_id(), 3u);
    EXPECT_EQ(db->tenants->trees.size(), 2u);
    auto second = db->tenant(as_bytes("second"));
    ASSERT_TRUE(second);
    EXPECT_EQ(testing::tree_list(*second), (Model{{"k", "second tree"}}));
    auto bad = testing::check_tree(db->default_tree);
    ASSERT_TRUE(bad.empty()) << bad.front();
    EXPECT_EQ(testing::tree_list(db->default_tree), want);
    // ';' is the byte right after ':', so this half-open range covers every "file:" key. It leaves
    // out both "file" and "file;".
    Model files = testing::tree_list(db->default_tree, Bound::included(IVec("file:")), Bound::excluded(IVec("file;")));
    EXPECT_EQ(files, (Model{{"file:a", "a"}, {"file:b", "b"}, {"file:c", "linked"}, {"file:m", "m"}, {"file:o", "o"}, {"file:z", "z2"}}));
    // The handle to the second tree is released before close_db closes the Db it came from.
    second.reset();
    testing::close_db(db);
  }
}

}  // namespace
}  // namespace vosk
