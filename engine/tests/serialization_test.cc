/*
 * Pins the engine's byte format: a varint whose first byte picks its width, IVec strings as a
 * varint length then bytes, and DiskPointer, Node, Link and Meta records. Each is checked against
 * exact bytes, round trips, and truncated or malformed input that must fail as Corruption. Node
 * decoding is checked three ways that must agree: the copying deserialize<Node>, the in-place
 * NodeView, and deserialize_node_in, which cuts long strings from a caller's shared buffer. Other
 * cases check that writers stay within the node and panic on a short WriteCursor.
 */
#include "engine/src/serialization.h"

#include "engine/src/prefix.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace {

using vosk::Bytes;
using vosk::ReadCursor;
using vosk::WriteCursor;
using B = std::vector<std::uint8_t>;

// The largest value, which needs the full nine-byte form behind 0xff.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The table fixes each width's range. Values up to 240 take one byte. From 241 to 2287 the first
// byte is 241 + (v - 240) / 256 and the second the remainder, so 1000 gives 760 and then 0xf3
// 0xf8. 0xf9 adds (v - 2288) big-endian in two bytes. 0xfa to 0xff put v little-endian in 3 to 8
// bytes, so 67824 is 0xfa f0 08 01.
TEST(Varint, ShortestFormBytes) {
  struct Case {
    std::uint64_t v;
    B bytes;
  } cases[] = {
      {0, {0x00}},
      {240, {0xf0}},
      {241, {0xf1, 0x01}},
      {1000, {0xf3, 0xf8}},
      {2287, {0xf8, 0xff}},
      {2288, {0xf9, 0x00, 0x00}},
      {67823, {0xf9, 0xff, 0xff}},
      {67824, {0xfa, 0xf0, 0x08, 0x01}},
      {(1u << 24) - 1, {0xfa, 0xff, 0xff, 0xff}},
      {1u << 24, {0xfb, 0x00, 0x00, 0x00, 0x01}},
      {(1ull << 32) - 1, {0xfb, 0xff, 0xff, 0xff, 0xff}},
      {1ull << 32, {0xfc, 0, 0, 0, 0, 1}},
      {1ull << 40, {0xfd, 0, 0, 0, 0, 0, 1}},
      {1ull << 48, {0xfe, 0, 0, 0, 0, 0, 0, 1}},
      {(1ull << 56) - 1, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {1ull << 56, {0xff, 0, 0, 0, 0, 0, 0, 0, 1}},
      {kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  // Each value must encode to exactly these bytes, report the same size, and decode back while
  // consuming the whole input.
  for (const auto& c : cases) {
    EXPECT_EQ(vosk::serialize(c.v), c.bytes) << c.v;
    EXPECT_EQ(vosk::serialized_size(c.v), c.bytes.size()) << c.v;
    ReadCursor in{Bytes(c.bytes)};
    auto back = vosk::varint_read(in);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
    EXPECT_TRUE(in.empty());
  }
}

// Forms longer than needed still decode: 5 in the four-byte 0xfb form, and 0xf1 0x00 as 240 + 0.
// The appended 0xaa must stay unread, showing that the reader takes only the bytes its first byte
// asks for.
TEST(Varint, ReaderAcceptsLongFormsAndLeavesTheRest) {
  struct Case {
    B bytes;
    std::uint64_t v;
  } cases[] = {
      {{0xfb, 0x05, 0x00, 0x00, 0x00}, 5},
      {{0xf1, 0x00}, 240},
      {{0xf9, 0x00, 0x05}, 2293},
      {{0xff, 7, 0, 0, 0, 0, 0, 0, 0}, 7},
      {{0xfa, 0x01, 0x00, 0x00}, 1},
  };
  for (const auto& c : cases) {
    B input = c.bytes;
    input.push_back(0xaa);
    ReadCursor in{Bytes(input)};
    auto v = vosk::varint_read(in);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.v);
    EXPECT_EQ(in.remaining(), 1u);
  }
}

// Each input ends before the width named by its first byte is met, and the empty input has no
// first byte at all. The error then carries no corruption offset.
TEST(Varint, ShortInputIsCorruption) {
  B cases[] = {{}, {0xf1}, {0xf9, 0x00}, {0xfa, 1, 2}, {0xfb, 1, 2, 3}, {0xff, 1, 2, 3, 4, 5, 6, 7}};
  for (const auto& c : cases) {
    ReadCursor in{Bytes(c)};
    auto v = vosk::varint_read(in);
    ASSERT_FALSE(v) << c.size();
    EXPECT_TRUE(v.error().is_corruption());
    EXPECT_EQ(v.error().corruption_at(), std::nullopt);
  }
}

// Three values on each side of every width limit are tried, then random values whose right shift
// by 0 to 63 bits spreads them over all widths. varint_size must match the encoded length for
// each.
TEST(Varint, RoundTripsAroundEveryBoundary) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t edge : {240ull, 2287ull, 67823ull, (1ull << 24) - 1, (1ull << 32) - 1,
                             (1ull << 40) - 1, (1ull << 48) - 1, (1ull << 56) - 1}) {
    for (std::uint64_t d = 0; d < 3; ++d) {
      values.push_back(edge - d);
      values.push_back(edge + 1 + d);
    }
  }
  // A fixed seed keeps the random values the same on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (auto v : values) {
    auto bytes = vosk::serialize(v);
    ASSERT_EQ(bytes.size(), vosk::varint_size(v));
    auto back = vosk::deserialize<std::uint64_t>(Bytes(bytes));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, v);
  }
}

// A two-byte buffer takes neither the four-byte form of 67824 nor three raw bytes. Writing past a
// WriteCursor's end is an assertion failure, not a short write.
TEST(WriteCursor, ShortBufferPanics) {
  std::uint8_t buf[2];
  WriteCursor out(buf, sizeof buf);
  EXPECT_DEATH(vosk::varint_write(out, 67824), "assertion failed: buf.len\\(\\) >= amount");
  EXPECT_DEATH(out.put_bytes(Bytes(reinterpret_cast<const std::uint8_t*>("abc"), 3)),
               "assertion failed: buf.len\\(\\) >= amount");
}

// header is the size of the varint length: one byte up to 240, and two for 300, whose first byte
// is 0xf1 because (300 - 240) / 256 is 0. Decoded strings of at most 22 bytes come back Inline,
// longer ones Remote.
TEST(IVecEncoding, LengthThenBytes) {
  std::vector<std::uint8_t> long_bytes(300, 0xab);
  struct Case {
    vosk::IVec v;
    std::size_t header;
  } cases[] = {{vosk::IVec(), 1}, {vosk::IVec(std::string("\x00\xff", 2)), 1},
               {vosk::IVec(Bytes(long_bytes.data(), 240)), 1},
               {vosk::IVec(Bytes(long_bytes)), 2}};
  for (const auto& c : cases) {
    auto bytes = vosk::serialize(c.v);
    ASSERT_EQ(bytes.size(), c.header + c.v.size());
    EXPECT_EQ(bytes.front(), c.v.size() <= 240 ? c.v.size() : 0xf1);
    auto back = vosk::deserialize<vosk::IVec>(Bytes(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(back->form(), c.v.size() <= 22 ? vosk::IVec::Form::Inline : vosk::IVec::Form::Remote);
  }
  // Refused inputs: an empty input, a length of 3 followed by two bytes, a length varint cut
  // short, and a length of 240 followed by one byte.
  B bad_cases[] = {{}, {3, 'a', 'b'}, {0xf1}, {0xf1, 0x00, 'x'}};
  for (const auto& bad : bad_cases) {
    auto v = vosk::deserialize<vosk::IVec>(Bytes(bad));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is_corruption());
  }
}

// read_ivec_list reads at most the given count and ends without error when the input runs out
// between entries. An entry cut inside, such as length 5 with one byte, fails the whole list.
TEST(IVecEncoding, ListStopsAtTheEndOfInput) {
  B in = {1, 'a', 2, 'b', 'c'};
  ReadCursor cur{Bytes(in)};
  auto list = vosk::read_ivec_list(5, cur);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], vosk::IVec("bc"));
  B broken = {1, 'a', 5, 'b'};
  ReadCursor cur2{Bytes(broken)};
  EXPECT_FALSE(vosk::read_ivec_list(2, cur2));
  // A count far beyond the input reserves nothing absurd and reads what is there.
  ReadCursor cur3{Bytes(in)};
  auto many = vosk::read_ivec_list(std::numeric_limits<std::uint64_t>::max(), cur3);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 2u);
}

// Each pointer is a tag byte, 0 for inline and 1 for blob, then the offset as a varint. A blob
// adds its second field as eight little-endian bytes, so -2 is fe then seven ff. An offset of 4096
// becomes 0xf9 07 10, since 4096 - 2288 is 0x0710.
TEST(DiskPointerEncoding, Bytes) {
  using vosk::DiskPointer;
  struct Case {
    DiskPointer p;
    B bytes;
  } cases[] = {
      {DiskPointer::new_inline(0), {0, 0}},
      {DiskPointer::new_blob(0, 1), {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {DiskPointer::new_inline(241), {0, 241, 1}},
      {DiskPointer::new_blob(4096, -2), {1, 0xf9, 0x07, 0x10, 0xfe, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vosk::serialize(c.p), c.bytes) << c.p.debug();
    auto back = vosk::deserialize<DiskPointer>(Bytes(c.bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.p);
  }
  // Refused: empty input, tag 2, an inline pointer with no offset, a blob whose second field has
  // only seven bytes, and a cut varint offset.
  B bad_cases[] = {{}, {2, 0}, {0}, {1, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0xf1}};
  for (const auto& bad : bad_cases) {
    auto p = vosk::deserialize<DiskPointer>(Bytes(bad));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is_corruption());
  }
}

// Builds a node with n keys: each key's first byte rises with i and is followed by i % 30 bytes of
// 0x00 or 0xff. Leaf values grow from value_len bytes by one per entry. Index children are 977 *
// (i + 1)³, so with n = 257 the last is 16,584,177,361, beyond 2^32, which needs the six-byte 0xfc
// form.
vosk::Node make_node(std::string lo, std::string hi, bool is_leaf, std::size_t n, std::size_t value_len) {
  vosk::Node node;
  node.lo = vosk::IVec(lo);
  node.hi = vosk::IVec(hi);
  node.prefix_len = vosk::prefix_len_for_bounds(node.lo, node.hi);
  std::vector<vosk::IVec> keys;
  for (std::size_t i = 0; i < n; ++i) {
    // Stored keys ascending, with 0x00 and 0xff bytes and lengths around the inline limit.
    std::string k(1, static_cast<char>(i * 255 / (n ? n : 1)));
    k += std::string(i % 30, static_cast<char>(i % 2 ? 0x00 : 0xff));
    keys.emplace_back(k);
  }
  if (is_leaf) {
    vosk::Leaf l;
    l.keys = keys;
    for (std::size_t i = 0; i < n; ++i) l.values.emplace_back(std::string(value_len + i, 'v'));
    node.data = std::move(l);
  } else {
    vosk::Index x;
    x.keys = keys;
    for (std::size_t i = 0; i < n; ++i) x.pointers.push_back((i + 1) * 977 * (i + 1) * (i + 1));
    node.data = std::move(x);
  }
  return node;
}

// The encoding written with the exact size up front, the way the log writes it.
B sized_encoding(const vosk::Node& node) {
  // The buffer is exactly serialized_size bytes long and must end full, so the size computation
  // and the writer agree byte for byte.
  B buf(static_cast<std::size_t>(vosk::serialized_size(node)));
  WriteCursor out(buf.data(), buf.size());
  vosk::serialize_into(node, out);
  EXPECT_EQ(out.remaining(), 0u);
  return buf;
}

// A view parsed from `bytes` shows every field and entry of `node`.
void expect_view_of(Bytes bytes, const vosk::Node& node) {
  // NodeView reads the fields in place. Every accessor, the key list, the children or values, and
  // to_node must all match the node that was built.
  auto view = vosk::NodeView::parse(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->encoded().size(), bytes.size());
  EXPECT_EQ(view->next(), node.next);
  EXPECT_EQ(view->merging_child(), node.merging_child);
  EXPECT_EQ(view->merging(), node.merging);
  EXPECT_EQ(view->prefix_len(), node.prefix_len);
  EXPECT_EQ(vosk::IVec(view->lo()), node.lo);
  EXPECT_EQ(vosk::IVec(view->hi()), node.hi);
  EXPECT_EQ(view->is_leaf(), node.data.is_leaf());
  EXPECT_EQ(view->len(), node.data.len());
  std::vector<vosk::IVec> keys(view->keys().begin(), view->keys().end());
  EXPECT_EQ(keys, node.data.keys());
  if (node.data.is_leaf()) {
    std::vector<vosk::IVec> values(view->values().begin(), view->values().end());
    EXPECT_EQ(values, node.data.leaf().values);
  } else {
    std::vector<vosk::PageId> children(view->children().begin(), view->children().end());
    EXPECT_EQ(children, node.data.index().pointers);
  }
  EXPECT_EQ(view->to_node(), node);
}

// These bytes fix the field order: next, merging_child, merging, prefix_len, lo, hi, a kind byte
// (0 leaf, 1 index) and the entry count, all zero for a default node. In the second case next =
// 241 takes the two bytes 0xf1 0x01.
TEST(NodeEncoding, EmptyLeafBytes) {
  vosk::Node node;  // empty leaf, no bounds
  EXPECT_EQ(vosk::serialize(node), (B{0, 0, 0, 0, 0, 0, 0, 0}));
  node.next = 241;
  node.merging_child = 3;
  node.merging = true;
  node.lo = vosk::IVec("a");
  node.data = vosk::Index{};
  EXPECT_EQ(vosk::serialize(node), (B{0xf1, 0x01, 3, 1, 0, 1, 'a', 0, 1, 0}));
  auto back = vosk::deserialize<vosk::Node>(Bytes(vosk::serialize(node)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, node);
}

// After the count come all keys, then all values or children. The leaf writes a and b, then x and
// an empty value. The index's child 1000 is the two-byte varint 0xf3 0xf8.
TEST(NodeEncoding, LeafAndIndexBytes) {
  vosk::Node leaf;
  leaf.lo = vosk::IVec("ka");
  leaf.hi = vosk::IVec("kc");
  leaf.prefix_len = 1;
  leaf.data = vosk::Leaf{{vosk::IVec("a"), vosk::IVec("b")}, {vosk::IVec("x"), vosk::IVec()}};
  EXPECT_EQ(vosk::serialize(leaf), (B{0, 0, 0, 1, 2, 'k', 'a', 2, 'k', 'c', 0, 2, 1, 'a', 1, 'b',
                                      1, 'x', 0}));
  vosk::Node index;
  index.next = 9;
  index.data = vosk::Index{{vosk::IVec(), vosk::IVec("m")}, {5, 1000}};
  EXPECT_EQ(vosk::serialize(index), (B{9, 0, 0, 0, 0, 0, 1, 2, 0, 1, 'm', 5, 0xf3, 0xf8}));
}

// The shapes cover empty, open-ended and byte-extreme bounds, plus bounds sharing 300 bytes.
// Counts 0, 1, 17 and 257 cross the one-byte count limit of 240. For n = 257, next is 257 * 70000
// = 17,990,000, which is above 2^24 and takes the 0xfb form.
TEST(NodeEncoding, EveryShapeRoundTrips) {
  std::string p300(300, 'p');
  struct Shape {
    std::string lo, hi;
  } shapes[] = {{"", ""},
                {"file:", "file;"},
                {"k", ""},
                {"", "k"},
                {std::string("\x00", 1), std::string("\xff", 1)},
                {p300 + "a", p300 + "b"}};  // bounds share more than 255 bytes
  B scratch;
  for (const auto& shape : shapes) {
    for (bool is_leaf : {true, false}) {
      for (std::size_t n : {0u, 1u, 17u, 257u}) {
        vosk::Node node = make_node(shape.lo, shape.hi, is_leaf, n, 10);
        node.next = n * 70000;
        node.merging_child = is_leaf ? 0 : n;
        // sized_encoding writes into an exact-size buffer; serialize_node and serialize must
        // produce the same bytes as it does.
        auto bytes = sized_encoding(node);
        // Sized in the same pass as written, into a buffer reused across every shape.
        std::size_t len = vosk::serialize_node(node, scratch);
        ASSERT_EQ(len, bytes.size());
        // scratch may still hold a longer encoding from an earlier shape, so only its first len
        // bytes are compared.
        EXPECT_EQ(B(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len)), bytes);
        EXPECT_EQ(vosk::serialize(node), bytes);
        ReadCursor in{Bytes(bytes)};
        auto back = vosk::deserialize<vosk::Node>(in);
        ASSERT_TRUE(back) << shape.lo.size() << " " << n;
        EXPECT_EQ(*back, node);
        EXPECT_TRUE(in.empty());
        expect_view_of(Bytes(bytes), node);
      }
    }
  }
  // The bounds share 300 bytes, yet prefix_len_for_bounds caps the prefix at 255.
  vosk::Node capped = make_node(p300 + "a", p300 + "b", true, 3, 1);
  EXPECT_EQ(capped.prefix_len, 255);
}

TEST(NodeEncoding, MalformedInputIsCorruption) {
  vosk::Node leaf = make_node("a", "c", true, 3, 2);
  vosk::Node index = make_node("", "", false, 3, 0);
  auto leaf_bytes = vosk::serialize(leaf);
  auto index_bytes = vosk::serialize(index);
  // Every proper prefix of a node with entries is short: at best it would leave keys
  // without values (or children), so none of them decodes.
  for (const auto* full : {&leaf_bytes, &index_bytes}) {
    for (std::size_t len = 0; len < full->size(); ++len) {
      // Each proper prefix is refused by both decoders, and the error carries no corruption
      // offset.
      auto r = vosk::deserialize<vosk::Node>(Bytes(full->data(), len));
      ASSERT_FALSE(r) << len;
      EXPECT_TRUE(r.error().is_corruption());
      EXPECT_EQ(r.error().corruption_at(), std::nullopt);
      auto v = vosk::NodeView::parse(Bytes(full->data(), len));
      ASSERT_FALSE(v) << len;
      EXPECT_TRUE(v.error().is_corruption());
    }
  }
  // A leaf whose body ends right after its keys.
  B keys_only = {0, 0, 0, 0, 0, 0, 0, 2, 1, 'a', 1, 'b'};
  EXPECT_FALSE(vosk::deserialize<vosk::Node>(Bytes(keys_only)));
  // Each case is read in the order next, merging_child, merging, prefix_len, lo, hi, kind, count.
  // The second gives prefix_len 3 against lo "a". The fourth gives a count of 2^64 - 1 that the
  // input cannot hold. The last gives one index child whose 0xf9 varint lacks its second byte.
  B cases[] = {
      {0, 0, 0, 0, 0, 0, 2, 0},                      // kind byte 2
      {0, 0, 0, 3, 1, 'a', 0, 0, 0},                  // prefix_len longer than lo
      {0, 0, 0, 2, 2, 'a', 'b', 1, 'a', 0, 0},        // prefix_len longer than hi
      {0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // huge n
      {0, 0, 0, 0, 0, 0, 1, 1, 0, 0xf9, 0x00},        // child varint cut short
  };
  for (const auto& c : cases) {
    auto r = vosk::deserialize<vosk::Node>(Bytes(c));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_corruption());
    // NodeView must refuse the same inputs that the copying decoder refuses.
    EXPECT_FALSE(vosk::NodeView::parse(Bytes(c)));
  }
  // A non-zero merging byte reads as true.
  B merging = {0, 0, 7, 0, 0, 0, 0, 0};
  auto m = vosk::deserialize<vosk::Node>(Bytes(merging));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->merging);
}

// Link tags: 0 is Set with a key and a value, 1 is Del with a key, 2 is ParentMergeIntention with
// a varint page id (2288 is 0xf9 00 00), and 3 and 4 have no body.
TEST(LinkEncoding, BytesAndRoundTrips) {
  using vosk::Link;
  struct Case {
    Link link;
    B bytes;
  } cases[] = {
      {Link::Set{vosk::IVec("k"), vosk::IVec("v")}, {0, 1, 'k', 1, 'v'}},
      {Link::Set{vosk::IVec(), vosk::IVec()}, {0, 0, 0}},
      {Link::Del{vosk::IVec(std::string("\x00\xff", 2))}, {1, 2, 0x00, 0xff}},
      {Link::ParentMergeIntention{2288}, {2, 0xf9, 0, 0}},
      {Link::ParentMergeConfirm{}, {3}},
      {Link::ChildMergeCap{}, {4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vosk::serialize(c.link), c.bytes) << c.link.debug();
    EXPECT_EQ(vosk::serialized_size(c.link), c.bytes.size());
    auto back = vosk::deserialize<Link>(Bytes(c.bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.link);
  }
  // Refused: empty input, the unknown tags 5 and 0xff, a Set missing its value or with a cut key,
  // a Del or intention with no body, and an intention whose 0xfb varint lacks bytes.
  B bad[] = {{}, {5}, {0xff}, {0, 1, 'k'}, {0, 1}, {1}, {2}, {2, 0xfb, 0}};
  for (const auto& b : bad) {
    auto r = vosk::deserialize<Link>(Bytes(b));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_corruption());
  }
}

// The body has no count: name and root pairs run to the end of the input, each an IVec name then a
// varint root. A root of 300 is 0xf1 0x3c, as 240 + 60. Encoding follows name order.
TEST(MetaEncoding, EntriesFillTheBody) {
  vosk::Meta meta;
  meta.inner[vosk::IVec("b")] = 5;
  meta.inner[vosk::IVec("a")] = 300;
  EXPECT_EQ(vosk::serialize(meta), (B{1, 'a', 0xf1, 0x3c, 1, 'b', 5}));
  // Written as b then a, read back in name order.
  B reversed = {1, 'b', 5, 1, 'a', 0xf1, 0x3c};
  auto back = vosk::deserialize<vosk::Meta>(Bytes(reversed));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, meta);
  EXPECT_EQ(back->debug(), "Meta { inner: {[97]: 300, [98]: 5} }");
  // A name seen twice keeps its later root.
  B twice = {1, 'a', 1, 1, 'a', 2};
  EXPECT_EQ(vosk::deserialize<vosk::Meta>(Bytes(twice))->get_root(vosk::IVec("a")), 2u);
  // An empty body is an empty catalogue.
  EXPECT_TRUE(vosk::deserialize<vosk::Meta>(Bytes())->inner.empty());
  // Refused: a name with no root, a name cut short, and a root varint cut short.
  B bad[] = {{1, 'a'}, {2, 'a'}, {1, 'a', 0xf9}};
  for (const auto& b : bad) {
    auto r = vosk::deserialize<vosk::Meta>(Bytes(b));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_corruption());
  }
}

}  // namespace

namespace {

// A node is written within its own extent: bytes of the buffer after it stay as they were.
TEST(NodeEncoding, WritesNothingPastItsEnd) {
  vosk::Node node;
  node.data = vosk::Leaf{{vosk::IVec("a")}, {vosk::IVec("b")}};
  std::size_t size = vosk::serialized_size(node);
  // The 40 bytes of 0xee after the node must stay untouched and remain as the cursor's unused
  // space.
  std::vector<std::uint8_t> buf(size + 40, 0xee);
  vosk::WriteCursor out(buf.data(), buf.size());
  vosk::serialize_into(node, out);
  EXPECT_EQ(out.remaining(), 40u);
  for (std::size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xee) << i;
  // A buffer one byte short of serialized_size must panic rather than receive a truncated node.
  std::vector<std::uint8_t> tight(size - 1);
  vosk::WriteCursor short_out(tight.data(), tight.size());
  EXPECT_DEATH(vosk::serialize_into(node, short_out), "assertion failed: buf.len\\(\\) >= amount");
}

}  // namespace

namespace {

// Entries written with spilling copies next to the last ones written exactly: the bytes
// after the node stay untouched whatever the mix of short and long entries.
TEST(NodeEncoding, MixedEntriesStayWithinTheNode) {
  // Counts around ten change how short and long entries fall at the node's tail. Keys run from 1
  // to 22 bytes; values are 30 bytes for every third entry and i % 23 bytes otherwise.
  for (std::size_t n : {1u, 10u, 11u, 12u, 30u}) {
    vosk::Node node;
    vosk::Leaf leaf;
    for (std::size_t i = 0; i < n; ++i) {
      leaf.keys.emplace_back(std::string(1 + i % 22, static_cast<char>('a' + i)));
      leaf.values.emplace_back(std::string(i % 3 == 0 ? 30 : i % 23, 'v'));
    }
    node.data = leaf;
    std::size_t size = vosk::serialized_size(node);
    std::vector<std::uint8_t> buf(size + 32, 0xee);
    vosk::WriteCursor out(buf.data(), buf.size());
    vosk::serialize_into(node, out);
    ASSERT_EQ(out.remaining(), 32u);
    for (std::size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xee) << n << " " << i;
    // Decoding only the first size bytes shows the node needs nothing from the trailing bytes.
    auto back = vosk::deserialize<vosk::Node>(Bytes(buf.data(), size));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, node);
  }
  // A leaf with two keys and one value must panic rather than be written.
  vosk::Node broken;
  broken.data = vosk::Leaf{{vosk::IVec("a"), vosk::IVec("b")}, {vosk::IVec("x")}};
  std::vector<std::uint8_t> buf(64);
  vosk::WriteCursor out(buf.data(), buf.size());
  EXPECT_DEATH(vosk::serialize_into(broken, out), "leaf has 2 keys and 1 values");
}

}  // namespace

namespace {

// Entries of every length around the inline limit, placed last in the input where fewer
// than 22 bytes follow them: they decode to the same bytes and the from-slice form, and
// every cut of the input stays Corruption.
TEST(NodeEncoding, EntriesAtTheEndOfTheInputOfEveryLength) {
  // len runs from 0 to 40, across kInlineCapacity, with the entry placed last in the input. The
  // leaf's last value is last itself; the index's last key is last plus "z".
  for (std::size_t len = 0; len <= 40; ++len) {
    for (bool is_leaf : {true, false}) {
      vosk::Node node;
      std::string last(len, static_cast<char>('a' + len % 26));
      if (is_leaf) {
        node.data = vosk::Leaf{{vosk::IVec(""), vosk::IVec("k" + last)},
                               {vosk::IVec(std::string(len % 7, 'x')), vosk::IVec(last)}};
      } else {
        node.data = vosk::Index{{vosk::IVec(""), vosk::IVec(last + "z")}, {3, 70000}};
      }
      auto bytes = vosk::serialize(node);
      auto back = vosk::deserialize<vosk::Node>(Bytes(bytes));
      ASSERT_TRUE(back) << len;
      EXPECT_EQ(*back, node) << len;
      // When decoded from a node's bytes, long entries come back as Subslice of a shared buffer,
      // while deserialize<IVec> gives Remote for the same sizes.
      const auto& entry =
          is_leaf ? back->data.leaf().values.back() : back->data.index().keys.back();
      EXPECT_EQ(entry.is_inline(), entry.size() <= vosk::IVec::kInlineCapacity) << len;
      EXPECT_EQ(entry.form() == vosk::IVec::Form::Subslice,
                entry.size() > vosk::IVec::kInlineCapacity)
          << len;
      expect_view_of(Bytes(bytes), node);
      // Every proper prefix must fail in both decoders, including cuts that end inside the final
      // entry.
      for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        auto r = vosk::deserialize<vosk::Node>(Bytes(bytes.data(), cut));
        ASSERT_FALSE(r) << len << " " << cut;
        EXPECT_TRUE(r.error().is_corruption());
        EXPECT_FALSE(vosk::NodeView::parse(Bytes(bytes.data(), cut))) << len << " " << cut;
      }
    }
  }
}

}  // namespace

namespace {

// Long strings of a decoded node are cut from one copy of the node's own bytes: they share
// it, it holds nothing of the input past the node, and it outlives the input.
TEST(NodeEncoding, LongStringsShareOneCopyOfTheNodeBytes) {
  vosk::Node node;
  node.lo = vosk::IVec(std::string(30, 'a'));
  node.hi = vosk::IVec(std::string(30, 'b'));
  node.prefix_len = 0;
  node.data = vosk::Leaf{{vosk::IVec(std::string(25, 'a') + "k1"), vosk::IVec(std::string(25, 'a') + "k2")},
                         {vosk::IVec(std::string(400, 'x')), vosk::IVec("short")}};
  B bytes = vosk::serialize(node);
  const std::size_t node_size = bytes.size();
  // The 1000 extra bytes show that decoding stops at the node and that the shared copy leaves them
  // out.
  bytes.resize(node_size + 1000, 0xee);  // input that runs on past the node
  vosk::Node back;
  {
    B input = bytes;
    ReadCursor in{Bytes(input)};
    auto r = vosk::deserialize<vosk::Node>(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(in.remaining(), 1000u);
    back = std::move(*r);
  }  // the input is gone
  EXPECT_EQ(back, node);
  const auto& leaf = back.data.leaf();
  const vosk::IVec* long_ones[] = {&back.lo, &back.hi, &leaf.keys[0], &leaf.keys[1], &leaf.values[0]};
  // lo's buffer serves as the reference for the others, and it must be exactly node_size bytes
  // long.
  const vosk::ArcBytes* shared = back.lo.shared_buffer();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->size(), node_size);
  for (const auto* v : long_ones) {
    ASSERT_EQ(v->form(), vosk::IVec::Form::Subslice);
    EXPECT_TRUE(v->shared_buffer()->ptr_eq(*shared));
  }
  // A count of 5 means only the five long strings hold the copy; the decoded node keeps no other
  // reference to it.
  EXPECT_EQ(shared->strong_count(), std::size(long_ones));
  EXPECT_TRUE(leaf.values[1].is_inline());
  // A node with only short strings allocates no shared copy at all.
  auto small = vosk::deserialize<vosk::Node>(Bytes(vosk::serialize(make_node("a", "c", true, 3, 2))));
  ASSERT_TRUE(small);
  for (const auto& v : small->data.leaf().values) EXPECT_TRUE(v.is_inline());
}

// A node decoded within the buffer that holds it (a message read from the log: header,
// body, and whatever follows) cuts its long strings from that buffer, copies none of them,
// keeps the buffer alive after its other holders are gone, and refuses the same inputs as
// the copying decoder.
TEST(NodeEncoding, DecodingWithinItsBufferSharesThatBuffer) {
  vosk::Node node;
  node.lo = vosk::IVec(std::string(30, 'a'));
  node.hi = vosk::IVec(std::string(30, 'b'));
  node.data = vosk::Leaf{{vosk::IVec(std::string(25, 'a') + "k1"), vosk::IVec(std::string(25, 'a') + "k2")},
                         {vosk::IVec(std::string(400, 'x')), vosk::IVec("short")}};
  const B encoded = vosk::serialize(node);
  // The 11 bytes before and 40 after frame the node like a message in the log. The slice handed to
  // the decoder runs past the node into the trailing bytes.
  constexpr std::size_t kBefore = 11, kAfter = 40;
  B framed(kBefore, 0xdd);
  framed.insert(framed.end(), encoded.begin(), encoded.end());
  framed.insert(framed.end(), kAfter, 0xee);

  vosk::Node back;
  const std::uint8_t* first = nullptr;
  {
    vosk::ArcBytes buf = vosk::ArcBytes::copy_from_slice(framed);
    first = buf.data();
    // deserialize_node_in takes the holder and a slice inside it. The returned node adds one
    // reference to the holder for each long string.
    auto r = vosk::deserialize_node_in(buf, Bytes(buf.data() + kBefore, encoded.size() + kAfter));
    ASSERT_TRUE(r);
    back = std::move(*r);
    EXPECT_EQ(buf.strong_count(), 6u) << "this holder and one per long string";
  }  // the caller's holder is gone
  EXPECT_EQ(back, node);
  const auto& leaf = back.data.leaf();
  const vosk::IVec* long_ones[] = {&back.lo, &back.hi, &leaf.keys[0], &leaf.keys[1], &leaf.values[0]};
  for (const vosk::IVec* v : long_ones) {
    ASSERT_EQ(v->form(), vosk::IVec::Form::Subslice);
    EXPECT_EQ(v->shared_buffer()->data(), first) << "cut from the buffer given, not from a copy";
    // The strings hold the whole framed buffer, header and tail included, not a trimmed copy.
    EXPECT_EQ(v->shared_buffer()->size(), framed.size());
  }
  EXPECT_TRUE(leaf.values[1].is_inline());

  // Every proper prefix of the node within the buffer is refused, as by deserialize<Node>.
  vosk::ArcBytes buf = vosk::ArcBytes::copy_from_slice(framed);
  for (std::size_t cut = 0; cut < encoded.size(); ++cut) {
    auto r = vosk::deserialize_node_in(buf, Bytes(buf.data() + kBefore, cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().is_corruption());
    EXPECT_FALSE(vosk::deserialize<vosk::Node>(Bytes(encoded.data(), cut))) << cut;
  }
  // After every refusal the count is back to 1, so a failed decode leaves no reference behind.
  EXPECT_EQ(buf.strong_count(), 1u) << "a refused node keeps no string of the buffer";
}

// Bytes(encoded) lies in a different allocation, and buf.data() + 1 with the full size ends one
// byte past buf, so both calls panic.
TEST(NodeEncodingDeath, DecodingBytesOutsideTheBufferPanics) {
  const B encoded = vosk::serialize(make_node("a", "c", true, 3, 2));
  vosk::ArcBytes buf = vosk::ArcBytes::copy_from_slice(encoded);
  EXPECT_DEATH((void)vosk::deserialize_node_in(buf, Bytes(encoded)), "do not lie within its buffer");
  EXPECT_DEATH((void)vosk::deserialize_node_in(buf, Bytes(buf.data() + 1, encoded.size())),
               "do not lie within its buffer");
}

// The view hands out the list that matches the node's kind only.
TEST(NodeView, TheOtherKindsListPanics) {
  B leaf = vosk::serialize(make_node("a", "c", true, 3, 2));
  B index = vosk::serialize(make_node("", "", false, 3, 0));
  auto l = vosk::NodeView::parse(Bytes(leaf));
  auto i = vosk::NodeView::parse(Bytes(index));
  ASSERT_TRUE(l && i);
  // make_node with n = 3 gives each view entries, so these panics come from the kind check, not
  // from an empty list.
  EXPECT_DEATH((void)l->children(), "children of a leaf");
  EXPECT_DEATH((void)i->values(), "values of an index node");
}

}  // namespace
