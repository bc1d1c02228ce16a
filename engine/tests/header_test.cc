/*
 * Checks the codecs of the log's on-disk framing: the 20-byte segment header, the variable-length
 * message header, the mapping of kind bytes, and the padding written at a segment's end. Worked
 * byte strings fix each encoding exactly. Random round trips over varint boundary values check
 * that serialize, deserialize and serialized_size agree. Cut, flipped and zeroed inputs must fail
 * as corruption instead of reading past the end. A log capture counts the debug lines that unknown
 * kind bytes produce.
 */
#include "engine/src/pagecache/header.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/src/crc32.h"
#include "engine/tests/support/log_capture.h"

namespace vosk {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Every position that is not a space or comma starts a two-digit byte, so separators may only fall
// between byte pairs; they group the worked examples by field.
Bytes8 hex(std::string_view s) {
  Bytes8 out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == ',') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Each encoding is 20 bytes: a 4-byte stored crc, then the lsn and the max stable lsn as 8 bytes
// each. Decoding it must give back both values with ok set.
TEST(SegmentHeader, WorkedExamples) {
  struct Case {
    Lsn lsn, max_stable;
    const char* bytes;
  };
  const Case cases[] = {
      {0, -1, "ff bac70f, ffffffffffffff7f, 0000000000000080"},
      {524288, 1000, "f5802519, fffff7ffffffff7f, 17fcffffffffff7f"},
  };
  for (const auto& c : cases) {
    auto enc = SegmentHeader::encode(c.lsn, c.max_stable);
    EXPECT_EQ(Bytes8(enc.begin(), enc.end()), hex(c.bytes)) << c.lsn;
    auto dec = SegmentHeader::decode(enc);
    EXPECT_EQ(dec, (SegmentHeader{c.lsn, c.max_stable, true}));
    // The stored crc is the NOT of the CRC-32 of bytes 4..20, never the CRC itself.
    std::uint32_t stored = enc[0] | enc[1] << 8 | enc[2] << 16 | static_cast<std::uint32_t>(enc[3]) << 24;
    EXPECT_NE(stored, crc32(std::span<const std::uint8_t>(enc).subspan(4)));
  }
}

// Flipping bit 4 of any one byte, in the crc or in the fields, must make the check fail.
TEST(SegmentHeader, AnyChangedByteOrZerosFailTheCheck) {
  auto good = SegmentHeader::encode(3 * 524288, 3 * 524288 - 1);
  for (std::size_t i = 0; i < SEG_HEADER_LEN; ++i) {
    auto bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(SegmentHeader::decode(bad).ok) << i;
  }
  std::array<std::uint8_t, SEG_HEADER_LEN> zeros{};
  auto z = SegmentHeader::decode(zeros);
  // An all-zero header is not ok, and both of its decoded fields come out as the largest Lsn.
  EXPECT_EQ(z, (SegmentHeader{0x7fffffffffffffff, 0x7fffffffffffffff, false}));
  EXPECT_EQ(z.debug(), "SegmentHeader { lsn: 9223372036854775807, max_stable_lsn: 9223372036854775807, ok: false }");
  // The alternate form puts each field on its own line, with a trailing comma after the last.
  EXPECT_EQ(fmt::format("{:#?}", SegmentHeader{0, -1, true}),
            "SegmentHeader {\n    lsn: 0,\n    max_stable_lsn: -1,\n    ok: true,\n}");
}

// The layout is crc (4 bytes), kind byte, then varints for len, segment number and pid, then the
// body. Here that is 08, 03, 00, 05. The Canceled encoding differs in its kind byte and crc, so
// the crc covers the kind.
TEST(MessageHeader, WorkedExamplesAndChecksum) {
  const Bytes8 body = {0x61, 0x62, 0x63};
  auto msg = encode_message(MessageKind::InlineNode, SegmentNumber{0}, 5, body);
  EXPECT_EQ(msg, hex("25a66463 08 03 00 05 616263"));
  auto canceled = encode_message(MessageKind::Canceled, SegmentNumber{0}, 5, body);
  EXPECT_EQ(canceled, hex("afe96c1e 01 03 00 05 616263"));

  ReadCursor in(msg);
  auto h = MessageHeader::deserialize(in);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (MessageHeader{0x6364a625, MessageKind::InlineNode, SegmentNumber{0}, 5, 3}));
  EXPECT_EQ(in.remaining(), 3u);
  EXPECT_EQ(h->serialized_size(), 8u);
  auto header = std::span<const std::uint8_t>(msg).first(8);
  // Intactness is judged from the crc, the 8 header bytes and the body together. One changed bit
  // in the crc or the body fails it.
  EXPECT_TRUE(message_intact(h->crc32, header, body));
  EXPECT_FALSE(message_intact(h->crc32 ^ 1, header, body));
  Bytes8 flipped = body;
  flipped[1] ^= 0x80;
  EXPECT_FALSE(message_intact(h->crc32, header, flipped));
  EXPECT_EQ(h->debug(),
            "MessageHeader { crc32: 1667540517, kind: InlineNode, segment_number: SegmentNumber(0), pid: 5, len: 3 }");
  EXPECT_EQ(fmt::format("{:#?}", *h),
            "MessageHeader {\n    crc32: 1667540517,\n    kind: InlineNode,\n    segment_number: SegmentNumber(\n"
            "        0,\n    ),\n    pid: 5,\n    len: 3,\n}");
}

// The edges are varint size boundaries from the encoder's worked examples. After the first 100
// headers, segment numbers are also XORed with 0 to 2 to land just beside them. The writer must
// fill the buffer that serialized_size sized, exactly.
TEST(MessageHeader, RoundTripsAndSizes) {
  std::mt19937_64 rng(7);
  const std::uint64_t edges[] = {0, 240, 241, 2287, 2288, 67823, 67824, (1ull << 24) - 1, 1ull << 32, ~0ull};
  for (int i = 0; i < 500; ++i) {
    MessageHeader h{static_cast<std::uint32_t>(rng()), message_kind_from(static_cast<std::uint8_t>(rng() % 12)),
                    SegmentNumber{edges[rng() % 10] ^ (i < 100 ? 0 : rng() % 3)}, edges[rng() % 10], edges[rng() % 10]};
    Bytes8 buf(h.serialized_size());
    WriteCursor out(buf);
    h.serialize_into(out);
    EXPECT_EQ(out.remaining(), 0u);
    ReadCursor in(buf);
    auto back = MessageHeader::deserialize(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    EXPECT_GE(buf.size(), 8u);
    EXPECT_LE(buf.size(), MAX_MESSAGE_HEADER);
  }
  // 16 bytes: crc 4, kind 1, len 100 in one byte, segment 3 in one byte, and CAP_PID in 9 (ff and
  // eight bytes).
  MessageHeader cap{0, MessageKind::Cap, SegmentNumber{3}, CAP_PID, 100};
  EXPECT_EQ(cap.serialized_size(), 16u);
}

// Each input ends before a field it announces is complete. For example, ff promises eight more pid
// bytes and only four follow. Deserialize must refuse with plain corruption and no position
// attached.
TEST(MessageHeader, ShortInputIsCorruptionWithoutLocation) {
  const Bytes8 cases[] = {
      {},
      hex("00000000"),                  // shorter than 5 bytes
      hex("0000000008"),                // valid kind, no varint after it
      hex("0000000008 03"),             // no segment number
      hex("0000000008 03 00"),          // no pid
      hex("0000000008 fb0102"),         // len cut off inside its varint
      hex("0000000008 03 00 ff010203"), // pid cut off inside its varint
  };
  for (const auto& c : cases) {
    ReadCursor in(c);
    auto h = MessageHeader::deserialize(in);
    ASSERT_FALSE(h) << c.size();
    EXPECT_EQ(h.error(), Error::corruption());
  }
}

// Bytes 0 to 11 round-trip through the kind. Any other byte becomes Corrupted and logs one debug
// line naming the byte.
TEST(MessageKind, UnknownBytesAreCorruptedAndLogged) {
  testing::LogCapture logs;
  for (int b = 0; b <= 11; ++b) {
    EXPECT_EQ(message_kind_byte(message_kind_from(static_cast<std::uint8_t>(b))), b);
  }
  EXPECT_EQ(message_kind_from(12), MessageKind::Corrupted);
  EXPECT_EQ(message_kind_from(255), MessageKind::Corrupted);
  EXPECT_EQ(logs.count(log::Level::Debug, "vosk::pagecache", "encountered unexpected message kind byte 12"), 1u);
  EXPECT_EQ(logs.count(log::Level::Debug, "vosk::pagecache", "encountered unexpected message kind byte 255"), 1u);

  struct Case {
    MessageKind kind;
    LogKind log;
  };
  const Case cases[] = {
      {MessageKind::Canceled, LogKind::Skip},      {MessageKind::Cap, LogKind::Skip},
      {MessageKind::BatchManifest, LogKind::Skip}, {MessageKind::Free, LogKind::Free},
      {MessageKind::Counter, LogKind::Replace},    {MessageKind::InlineMeta, LogKind::Replace},
      {MessageKind::BlobMeta, LogKind::Replace},   {MessageKind::InlineNode, LogKind::Replace},
      {MessageKind::BlobNode, LogKind::Replace},   {MessageKind::InlineLink, LogKind::Link},
      {MessageKind::BlobLink, LogKind::Link},      {MessageKind::Corrupted, LogKind::Corrupted},
  };
  // Mapping Corrupted to a log kind logs one more line, which names Corrupted instead of a byte.
  for (const auto& c : cases) EXPECT_EQ(log_kind_from(c.kind), c.log) << message_kind_name(c.kind);
  EXPECT_EQ(logs.count(log::Level::Debug, "vosk::pagecache", "encountered unexpected message kind byte Corrupted"), 1u);
  EXPECT_EQ(fmt::format("{:?} {:?} {:?}", MessageKind::InlineNode, LogKind::Replace, SegmentNumber{3}),
            "InlineNode Replace SegmentNumber(3)");
}

// A tail of at least 32 bytes gets a cap message, and shorter tails get only zeros.
TEST(SegmentTail, CapMessageOrZeros) {
  {
    Bytes8 tail(32, 0xaa);
    write_segment_tail(tail, SegmentNumber{3});
    ReadCursor in(tail);
    auto h = MessageHeader::deserialize(in);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, MessageKind::Cap);
    EXPECT_EQ(h->len, 0u);
    EXPECT_EQ(h->pid, CAP_PID);
    EXPECT_EQ(h->segment_number, SegmentNumber{3});
    EXPECT_EQ(h->serialized_size(), 16u);
    EXPECT_TRUE(message_intact(h->crc32, std::span<const std::uint8_t>(tail).first(16), {}));
    // The cap header takes 16 bytes, and the rest of this 32-byte tail is zeroed.
    EXPECT_EQ(Bytes8(tail.begin() + 16, tail.end()), Bytes8(16, 0));
    EXPECT_EQ(Bytes8(tail.begin() + 5, tail.begin() + 16), hex("00 03 ff ffffffffffffffff"));
  }
  {
    Bytes8 tail(31, 0xaa);
    write_segment_tail(tail, SegmentNumber{3});
    EXPECT_EQ(tail, Bytes8(31, 0));
  }
  {
    // The cap's len covers the tail minus 32. The header is 22 bytes: crc, kind and pid make 14,
    // and len and segment number 70000 take 4 each. That leaves 10 zero bytes after the zeroed
    // body.
    Bytes8 tail(524288 - 20, 0xaa);
    write_segment_tail(tail, SegmentNumber{70000});
    ReadCursor in(tail);
    auto h = MessageHeader::deserialize(in);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->len, tail.size() - 32);
    std::size_t hlen = h->serialized_size();
    EXPECT_EQ(hlen, 14u + 4 + 4);
    auto header = std::span<const std::uint8_t>(tail).first(hlen);
    EXPECT_TRUE(message_intact(h->crc32, header, std::span<const std::uint8_t>(tail).subspan(hlen, h->len)));
    EXPECT_EQ(std::count(tail.begin() + static_cast<long>(hlen), tail.end(), 0), static_cast<long>(tail.size() - hlen));
  }
}

// Integer division: 3 * 524288 + 20 gives 3, and 524287, the last lsn of the first segment, gives
// 0.
TEST(SegmentNumber, IsLsnDividedBySegmentSize) {
  EXPECT_EQ(SegmentNumber::of(0, 524288), SegmentNumber{0});
  EXPECT_EQ(SegmentNumber::of(3 * 524288 + 20, 524288), SegmentNumber{3});
  EXPECT_EQ(SegmentNumber::of(524287, 524288), SegmentNumber{0});
}

}  // namespace
}  // namespace vosk
