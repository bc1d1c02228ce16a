/*
 * Tests IVec and the reference-counted ArcBytes and make_arc beneath it: which form (inline,
 * remote or subslice) a length or constructor picks, that equality, ordering and formatting depend
 * only on the bytes, how copies, moves and slices change the buffer's strong count, and the aborts
 * on out-of-range slices.
 */
#include "engine/src/ivec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/arc.h"
#include "engine/src/ids.h"

namespace {

using vosk::ArcBytes;
using vosk::IVec;

// Byte i is i*7+1 truncated to 8 bits, so seq(3) is {1, 8, 15} and every sequence starts with byte
// 1.
std::vector<std::uint8_t> seq(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// The cases straddle the inline limit: 22 bytes still fit inline and 23 go to a remote buffer.
TEST(IVec, FormFollowsLength) {
  struct Case {
    std::size_t len;
    IVec::Form form;
  } cases[] = {{0, IVec::Form::Inline}, {1, IVec::Form::Inline}, {22, IVec::Form::Inline},
               {23, IVec::Form::Remote}, {4096, IVec::Form::Remote}};
  for (auto c : cases) {
    auto bytes = seq(c.len);
    IVec v{vosk::Bytes(bytes)};
    EXPECT_EQ(v.form(), c.form) << c.len;
    ASSERT_EQ(v.size(), c.len);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin())) << c.len;
  }
  EXPECT_LE(sizeof(IVec), 40u);
}

TEST(IVec, EqualityAndOrderIgnoreTheForm) {
  auto bytes = seq(40);
  auto buf = ArcBytes::copy_from_slice(bytes);
  IVec remote = IVec::remote(buf);
  // A view of bytes 3 to 7 of the shared buffer, compared against an inline copy of the same five
  // bytes.
  IVec sub = IVec::subslice(buf, 3, 5);
  IVec inl{vosk::Bytes(bytes.data() + 3, 5)};
  EXPECT_EQ(sub.form(), IVec::Form::Subslice);
  EXPECT_EQ(inl.form(), IVec::Form::Inline);
  EXPECT_EQ(sub, inl);
  EXPECT_EQ(sub <=> inl, std::strong_ordering::equal);
  EXPECT_EQ(remote, IVec(vosk::Bytes(bytes)));
  // A long string and its inline prefix order by bytes.
  EXPECT_LT(IVec(vosk::Bytes(bytes.data(), 22)), remote);
}

TEST(IVec, ByteOrder) {
  using B = std::vector<std::uint8_t>;
  // Listed in expected order: bytes compare unsigned (0x7f before 0x80), and a prefix sorts before
  // any longer string ({1, 2} before {1, 2, 0}).
  std::vector<B> ascending = {{}, {0}, {0, 0}, {1}, {1, 2}, {1, 2, 0}, {1, 3}, {0x7f}, {0x80},
                              {0xff}, {0xff, 0xff}};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      IVec a{vosk::Bytes(ascending[i])};
      IVec b{vosk::Bytes(ascending[j])};
      EXPECT_EQ(a <=> b, i <=> j) << i << " " << j;
      EXPECT_EQ(a == b, i == j);
    }
  }
  EXPECT_EQ(IVec(), IVec(""));
}

TEST(IVec, DebugForm) {
  // {:#?} puts each byte on its own line with four spaces and a trailing comma, but an empty
  // string stays [].
  EXPECT_EQ(fmt::format("{}", IVec("\x01\x02\x03")), "[1, 2, 3]");
  EXPECT_EQ(fmt::format("{:?}", IVec()), "[]");
  EXPECT_EQ(fmt::format("{:#?}", IVec("\x01\xff")), "[\n    1,\n    255,\n]");
  EXPECT_EQ(fmt::format("{:#?}", IVec()), "[]");
}

TEST(IVec, CopiesShareTheBufferAndTheLastOneFreesIt) {
  auto bytes = seq(100);
  auto buf = ArcBytes::copy_from_slice(bytes);
  EXPECT_EQ(buf.strong_count(), 1u);
  {
    IVec a = IVec::remote(buf);
    EXPECT_EQ(buf.strong_count(), 2u);
    IVec b = a;
    IVec c = IVec::subslice(buf, 10, 20);
    EXPECT_EQ(buf.strong_count(), 4u);
    EXPECT_EQ(a.data(), b.data());
    IVec d = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT: the moved-from string is empty
    EXPECT_EQ(buf.strong_count(), 4u);
    // c already held buf through its subslice, so taking a's reference keeps the count at 4; the
    // inline string then drops one.
    c = a;
    EXPECT_EQ(buf.strong_count(), 4u);
    c = IVec("short");
    EXPECT_EQ(buf.strong_count(), 3u);
    d.swap(c);
    EXPECT_EQ(c, a);
    EXPECT_EQ(d, IVec("short"));
  }
  EXPECT_EQ(buf.strong_count(), 1u);
}

TEST(IVec, ConcurrentCopiesKeepTheCount) {
  IVec v{vosk::Bytes(seq(64))};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of v, so the count is raised and lowered from four threads
    // at once.
    ts.emplace_back([v] {
      for (int i = 0; i < 10000; ++i) {
        IVec c = v;
        ASSERT_EQ(c.size(), 64u);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Even over the whole length, slicing a remote string gives the subslice form.
  auto sub = v.slice(0, 64);
  EXPECT_EQ(sub.form(), IVec::Form::Subslice);
  EXPECT_EQ(sub, v);
}

TEST(IVec, SliceStaysWithinRange) {
  IVec small("abcdef");
  EXPECT_EQ(small.slice(2, 3), IVec("cde"));
  EXPECT_EQ(small.slice(6, 0), IVec());
  // slice takes a start and a length: 4 + 3 = 7 exceeds 6 bytes, while slice(6, 0) at the very end
  // passes.
  EXPECT_DEATH((void)small.slice(4, 3), "bytes 4 to 7 lie outside an IVec of 6 bytes");
  auto buf = ArcBytes::copy_from_slice(seq(10));
  // Building accepts 8 + 5 = 13 against 10 bytes; the check fires on data().
  IVec bad = IVec::subslice(buf, 8, 5);
  EXPECT_DEATH((void)bad.data(), "offset \\+ len <= buffer length");
}

TEST(IVec, WorksAsMapKey) {
  std::map<IVec, int> m;
  m[IVec("b")] = 2;
  m[IVec("a")] = 1;
  m[IVec(vosk::Bytes(seq(30)))] = 3;
  EXPECT_EQ(m.begin()->second, 3);  // starts with byte 1
  EXPECT_EQ(m.at(IVec("a")), 1);
}

TEST(Arc, ByteBlockSizes) {
  // The sizes match an 8-byte header plus the data rounded up to 8: 0 gives 8, 1 to 8 give 16, 9
  // gives 24.
  EXPECT_EQ(ArcBytes::block_size(0), 8u);
  EXPECT_EQ(ArcBytes::block_size(1), 16u);
  EXPECT_EQ(ArcBytes::block_size(8), 16u);
  EXPECT_EQ(ArcBytes::block_size(9), 24u);
  auto empty = ArcBytes::copy_from_slice({});
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(empty.data()) % 8, 0u);
}

TEST(Arc, MakeMutCopiesOnlyWhenShared) {
  auto a = vosk::make_arc<std::vector<int>>(3, 7);
  auto* before = a.get();
  a.make_mut().push_back(1);
  EXPECT_EQ(a.get(), before);  // sole holder: changed in place
  auto b = a;
  EXPECT_EQ(a.strong_count(), 2u);
  // Shared, make_mut clones for a first: b keeps four elements, a gains a fifth, and each holds
  // the only reference.
  a.make_mut().push_back(2);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a.strong_count(), 1u);
  EXPECT_EQ(b.strong_count(), 1u);
  EXPECT_EQ(b->size(), 4u);
  EXPECT_EQ(a->size(), 5u);
}

TEST(Arc, ReleasesTheValueOnce) {
  struct Counted {
    int* drops;
    explicit Counted(int* d) : drops(d) {}
    Counted(const Counted&) = delete;
    ~Counted() { ++*drops; }
  };
  int drops = 0;
  {
    auto a = vosk::make_arc<Counted>(&drops);
    // After the move only a and c hold the value, so reset drops one reference and the destructor
    // runs once, when c leaves scope.
    auto b = a;
    auto c = std::move(b);
    EXPECT_FALSE(b);  // NOLINT
    a.reset();
    EXPECT_EQ(drops, 0);
  }
  EXPECT_EQ(drops, 1);
}

TEST(Ids, ReservedPageIds) {
  EXPECT_EQ(vosk::META_PID, 0u);
  EXPECT_EQ(vosk::COUNTER_PID, 1u);
  EXPECT_EQ(vosk::BATCH_MANIFEST_PID, 18446744073709550949ull);
}

}  // namespace

namespace {

// Short strings are copied by length classes (0, 1..3, 4..7, 8..16, 17..22): each length
// keeps exactly its bytes and leaves the rest of the inline storage zero, whether built
// from a slice or from padded decoder input.
TEST(IVec, EveryInlineLengthKeepsExactlyItsBytes) {
  // Eight bytes past the inline capacity, so any inline length taken at offset 3 stays inside src.
  auto src = seq(IVec::kInlineCapacity + 8);
  for (std::size_t len = 0; len <= IVec::kInlineCapacity; ++len) {
    vosk::Bytes want(src.data() + 3, len);
    IVec from_slice(want);
    IVec from_padded(IVec::kInlinePadded, src.data() + 3, len);
    for (const IVec* v : {&from_slice, &from_padded}) {
      ASSERT_TRUE(v->is_inline()) << len;
      ASSERT_EQ(v->size(), len);
      EXPECT_TRUE(std::equal(v->begin(), v->end(), want.begin())) << len;
      for (std::size_t i = len; i < IVec::kInlineCapacity; ++i) {
        ASSERT_EQ(v->inline_storage()[i], 0) << len << " " << i;
      }
    }
    // Eight 0xee guard bytes on each side catch any write by copy_short outside its len bytes.
    std::vector<std::uint8_t> out(len + 16, 0xee);
    vosk::copy_short(out.data() + 8, want.data(), len);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 8)) << len;
    for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(out[i], 0xee) << len;
    for (std::size_t i = 8 + len; i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << len;
  }
}

}  // namespace
