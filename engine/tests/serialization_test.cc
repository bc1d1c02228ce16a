#include "engine/src/serialization.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace {

using vosk::Bytes;
using vosk::ReadCursor;
using vosk::WriteCursor;
using B = std::vector<std::uint8_t>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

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

TEST(Varint, RoundTripsAroundEveryBoundary) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t edge : {240ull, 2287ull, 67823ull, (1ull << 24) - 1, (1ull << 32) - 1,
                             (1ull << 40) - 1, (1ull << 48) - 1, (1ull << 56) - 1}) {
    for (std::uint64_t d = 0; d < 3; ++d) {
      values.push_back(edge - d);
      values.push_back(edge + 1 + d);
    }
  }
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

TEST(WriteCursor, ShortBufferPanics) {
  std::uint8_t buf[2];
  WriteCursor out(buf, sizeof buf);
  EXPECT_DEATH(vosk::varint_write(out, 67824), "assertion failed: buf.len\\(\\) >= amount");
  EXPECT_DEATH(out.put_bytes(Bytes(reinterpret_cast<const std::uint8_t*>("abc"), 3)),
               "assertion failed: buf.len\\(\\) >= amount");
}

TEST(IVecEncoding, LengthThenBytes) {
  std::vector<std::uint8_t> long_bytes(300, 0xab);
  struct Case {
    vosk::IVec v;
    std::size_t header;
  } cases[] = {{vosk::IVec(), 1}, {vosk::IVec("\x00\xff"), 1},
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
  B bad_cases[] = {{}, {3, 'a', 'b'}, {0xf1}, {0xf1, 0x00, 'x'}};
  for (const auto& bad : bad_cases) {
    auto v = vosk::deserialize<vosk::IVec>(Bytes(bad));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is_corruption());
  }
}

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
  B bad_cases[] = {{}, {2, 0}, {0}, {1, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0xf1}};
  for (const auto& bad : bad_cases) {
    auto p = vosk::deserialize<DiskPointer>(Bytes(bad));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is_corruption());
  }
}

}  // namespace
