#include "engine/src/pagecache/log_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "engine/tests/support/log_bytes.h"
#include "engine/tests/support/log_capture.h"

namespace vosk {
namespace {

using log::Level;
using testing::ByteVec;
using testing::message_bytes;

constexpr std::string_view kTarget = "vosk::pagecache::logger";
constexpr std::uint64_t kSeg = 1024;

ByteVec hex(std::string_view s) {
  ByteVec out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

ByteVec pattern(std::size_t n, std::uint8_t seed = 1) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

// The hand encoders of the tests agree with the layout's own examples, so that the tests
// below check the readers against the format, not against themselves.
TEST(LogBytes, HandEncodersGiveTheWorkedExamples) {
  EXPECT_EQ(testing::segment_header_bytes(0, -1), hex("ffbac70f ffffffffffffff7f 0000000000000080"));
  EXPECT_EQ(testing::segment_header_bytes(524288, 1000), hex("f5802519 fffff7ffffffff7f 17fcffffffffff7f"));
  EXPECT_EQ(message_bytes(8, 0, 5, hex("616263")), hex("25a66463 08 03 00 05 616263"));
  EXPECT_EQ(message_bytes(1, 0, 5, hex("616263")), hex("afe96c1e 01 03 00 05 616263"));
  EXPECT_EQ(testing::varint_bytes(241), hex("f101"));
  EXPECT_EQ(testing::varint_bytes(2288), hex("f90000"));
  EXPECT_EQ(testing::varint_bytes(~std::uint64_t{0}), hex("ffffffffffffffffff"));
}

// ---- pread_exact_or_eof and read_segment_header ----

// The file layer of the read tests: counts the reads; the first `eintr` fail with EINTR,
// then every one with `fail_errno` when it is set, and a read of exactly `fail_len` bytes
// with EIO; a read takes at most `max_chunk` bytes. Injects nothing until a test says so.
struct ReadFaultsIo : FileIo {
  int eintr = 0;
  int fail_errno = 0;
  std::size_t fail_len = 0;
  std::size_t max_chunk = ~std::size_t{0};
  int calls = 0;

  ssize_t pread(int fd, void* b, size_t n, off_t off) override {
    ++calls;
    if (eintr > 0) {
      --eintr;
      errno = EINTR;
      return -1;
    }
    if (fail_errno != 0 || (fail_len != 0 && n == fail_len)) {
      errno = fail_errno != 0 ? fail_errno : EIO;
      return -1;
    }
    return FileIo::pread(fd, b, std::min(n, max_chunk), off);
  }
};

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { db_.use_file_io(io_); }
  testing::TempDbDir db_{kSeg, "vosk-log-read-test"};
  std::shared_ptr<ReadFaultsIo> io_ = std::make_shared<ReadFaultsIo>();
  ReadFaultsIo& faults_ = *io_;
};

TEST_F(LogFile, PreadExactOrEofRepeatsInterruptedAndShortReadsAndStopsAtTheEnd) {
  const ByteVec content = pattern(100);
  db_.write_db(content);
  const File& f = *db_.config().file();

  faults_.eintr = 2;
  faults_.max_chunk = 7;
  ByteVec buf(60, 0xee);
  auto n = pread_exact_or_eof(f, buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 60u);
  EXPECT_EQ(buf, ByteVec(content.begin() + 10, content.begin() + 70));

  buf.assign(60, 0xee);
  n = pread_exact_or_eof(f, buf, 80);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(buf[20], 0xee) << "bytes past the end are left alone";

  faults_.calls = 0;
  n = pread_exact_or_eof(f, std::span<std::uint8_t>(), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(faults_.calls, 0);

  faults_.fail_errno = EIO;
  n = pread_exact_or_eof(f, buf, 0);
  ASSERT_FALSE(n);
  ASSERT_TRUE(n.error().is_io());
  EXPECT_EQ(n.error().io_error().raw_os_error(), EIO);
}

TEST_F(LogFile, SegmentHeaderReads) {
  testing::LogCapture logs;
  testing::DbImage img(kSeg);
  img.begin_segment(0, 3 * kSeg, 2000);  // reused offset 0 with a later lsn
  img.begin_segment(1, 0, -1);           // lsn below its offset
  img.begin_segment(2, 2 * kSeg, 5);
  img.bytes()[2 * kSeg + 9] ^= 0x04;  // inside the lsn field
  img.bytes().resize(3 * kSeg + 11);  // segment 3 only has 11 bytes
  img.put(3 * kSeg, testing::segment_header_bytes(4 * kSeg, 0));
  img.bytes().resize(3 * kSeg + 11);
  db_.write_db(img.bytes());
  const File& f = *db_.config().file();

  auto h = read_segment_header(f, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (SegmentHeader{3 * kSeg, 2000, true}));
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "reading segment header at 0"), 1u);

  h = read_segment_header(f, kSeg);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (SegmentHeader{0, -1, true}));
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       "segment had lsn 0 but we expected something greater, as the base lid is 1024"),
            1u);

  h = read_segment_header(f, 2 * kSeg);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  EXPECT_EQ(h->lsn, static_cast<Lsn>(2 * kSeg) ^ (Lsn{4} << 40));
  EXPECT_EQ(logs.count_prefix(Level::Debug, fmt::format("segment with lsn {} had computed crc ", h->lsn)), 1u);

  // Past the end of the file the header reads as zeros.
  h = read_segment_header(f, 3 * kSeg);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  h = read_segment_header(f, 10 * kSeg);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (SegmentHeader{0x7fffffffffffffff, 0x7fffffffffffffff, false}));

  faults_.fail_errno = EIO;
  h = read_segment_header(f, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().io_error().raw_os_error(), EIO);
}

// ---- read_message ----

// Runs each case through every reader: from a segment held in memory, straight from the
// file at the message's offset, and through the shared-buffer reader with a first read of
// 200 bytes (messages past it take the second read) and of the whole rest of the segment.
enum class Reader { Segment, File, SharedShortFirstRead, SharedWholeSegment };
std::string reader_name(const ::testing::TestParamInfo<Reader>& p) {
  switch (p.param) {
    case Reader::Segment: return "FromSegment";
    case Reader::File: return "FromFile";
    case Reader::SharedShortFirstRead: return "SharedShortFirstRead";
    case Reader::SharedWholeSegment: return "SharedWholeSegment";
  }
  return "?";
}

class MessageReads : public ::testing::TestWithParam<Reader> {
 protected:
  // The message is placed in segment 2 (offset 2048) at lsn 5 * kSeg: segment number 5.
  static constexpr LogOffset kSegStart = 2 * kSeg;
  static constexpr std::uint64_t kSegNo = 5;

  bool from_segment() const { return GetParam() == Reader::Segment; }

  Result<MessageRead> read(const ByteVec& segment, std::uint64_t pos, std::uint64_t expected = kSegNo) {
    if (from_segment()) {
      return read_message(segment, kSegStart + pos, SegmentNumber{expected}, db_.config());
    }
    ByteVec file(kSegStart, 0);
    file.insert(file.end(), segment.begin(), segment.end());
    db_.write_db(file);
    if (GetParam() == Reader::File) {
      return read_message_at(*db_.config().file(), kSegStart + pos, SegmentNumber{expected}, db_.config());
    }
    const std::uint64_t first_read = GetParam() == Reader::SharedShortFirstRead ? 200 : kSeg;
    auto shared = read_message_shared(*db_.config().file(), kSegStart + pos, SegmentNumber{expected}, db_.config(),
                                      first_read);
    if (!shared) return unexpected(std::move(shared).error());
    if (!shared->read.is<MessageRead::Inline>()) {
      EXPECT_FALSE(shared->buf) << "only an inline message keeps its buffer";
      return std::move(shared->read);
    }
    // The body is a view into the buffer, the only place it is held.
    auto& m = std::get<MessageRead::Inline>(shared->read.v);
    EXPECT_TRUE(m.body.empty());
    const std::uint8_t* first = shared->buf.data();
    EXPECT_TRUE(shared->body.empty() || (shared->body.data() >= first &&
                                         shared->body.data() + shared->body.size() <= first + shared->buf.size()));
    EXPECT_LE(shared->buf.size(), 2 * m.inline_len + MESSAGE_READ_WINDOW) << "a buffer far too long is not kept";
    m.body.assign(shared->body.begin(), shared->body.end());
    return std::move(shared->read);
  }

  // A segment of kSeg bytes holding `msg` at `pos`.
  static ByteVec segment_with(const ByteVec& msg, std::uint64_t pos = 20) {
    ByteVec seg(kSeg, 0);
    auto hdr = testing::segment_header_bytes(5 * kSeg, -1);
    std::copy(hdr.begin(), hdr.end(), seg.begin());
    std::copy(msg.begin(), msg.end(), seg.begin() + static_cast<std::ptrdiff_t>(pos));
    return seg;
  }

  testing::TempDbDir db_{kSeg, "vosk-message-test"};
};

TEST_P(MessageReads, PageMessagesComeBackWithTheirBodies) {
  testing::LogCapture logs;
  struct Case {
    std::uint8_t kind;
    std::size_t body_len;
    std::uint64_t pid;
  };
  const Case cases[] = {
      {8, 3, 5},        // InlineNode, the body inside the header window
      {10, 0, 7},       // InlineLink, empty body
      {6, 300, 0},      // InlineMeta, body beyond the window: varint len of 2 bytes
      {5, 1, 1},        // Counter
      {4, 0, 9000},     // Free, pid of 3 varint bytes
      {8, 117, 70000},  // header (11 bytes) + body ends exactly at the window's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ByteVec body = pattern(c.body_len, c.kind);
    ByteVec msg = message_bytes(c.kind, kSegNo, c.pid, body);
    auto r = read(segment_with(msg, 100), 100);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(r->is<MessageRead::Inline>()) << r->debug();
    const auto& m = r->as<MessageRead::Inline>();
    EXPECT_EQ(m.header.kind, static_cast<MessageKind>(c.kind));
    EXPECT_EQ(m.header.pid, c.pid);
    EXPECT_EQ(m.header.len, c.body_len);
    EXPECT_EQ(m.header.segment_number, SegmentNumber{kSegNo});
    EXPECT_EQ(m.body, body);
    EXPECT_EQ(m.inline_len, msg.size());
  }
  EXPECT_GE(logs.count(Level::Trace, kTarget, "read a successful inline message"), 6u);
  EXPECT_GE(logs.count(Level::Trace, kTarget, "reading message from segment: 2048 at lid: 2148"), 6u);
}

TEST_P(MessageReads, ControlMessages) {
  testing::LogCapture logs;
  // Canceled keeps its body and length.
  ByteVec msg = message_bytes(1, kSegNo, 42, pattern(10));
  auto r = read(segment_with(msg), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, MessageRead{MessageRead::Canceled{static_cast<std::uint32_t>(msg.size())}});
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "read failed of len 10"), 1u);

  // A Cap written as the writer closes a segment: header, then zeros to the end.
  ByteVec seg = segment_with({});
  std::uint64_t unused = kSeg - 500;
  ByteVec cap = message_bytes(2, unused - 32, kSegNo, ~std::uint64_t{0}, ByteVec(unused - 32, 0));
  EXPECT_EQ(cap.size() - (unused - 32), 16u + 1u) << "len needs two varint bytes";
  std::copy(cap.begin(), cap.end(), seg.begin() + 500);
  r = read(seg, 500);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, MessageRead{MessageRead::Cap{SegmentNumber{kSegNo}}});
  EXPECT_EQ(logs.count(Level::Trace, kTarget, "read pad in segment number SegmentNumber(5)"), 1u);

  // The engine's own tail writer gives the same Cap at the last possible position.
  seg = segment_with({});
  write_segment_tail(std::span(seg).subspan(kSeg - 32), SegmentNumber{kSegNo});
  r = read(seg, kSeg - 32);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<MessageRead::Cap>());

  // A batch manifest carries a signed little-endian lsn.
  msg = message_bytes(3, kSegNo, BATCH_MANIFEST_PID, testing::le64_bytes(-5));
  r = read(segment_with(msg), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MessageRead{MessageRead::BatchManifest{-5, static_cast<std::uint32_t>(msg.size())}}));
  msg = message_bytes(3, kSegNo, BATCH_MANIFEST_PID, testing::le64_bytes(0x0102030405060708));
  r = read(segment_with(msg), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as<MessageRead::BatchManifest>().lsn, 0x0102030405060708);
}

TEST_P(MessageReads, BlobPointers) {
  testing::LogCapture logs;
  const Lsn blob_lsn = 5 * kSeg + 20;
  ByteVec data = pattern(5000);
  db_.write_blob_file(blob_lsn, testing::blob_file_bytes(9, data));
  ByteVec msg = message_bytes(9, kSegNo, 77, testing::le64_bytes(blob_lsn));

  auto r = read(segment_with(msg), 20);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(r->is<MessageRead::Blob>()) << r->debug();
  const auto& b = r->as<MessageRead::Blob>();
  EXPECT_EQ(b.header.pid, 77u);
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.blob_lsn, blob_lsn);
  EXPECT_EQ(b.inline_len, msg.size());
  EXPECT_EQ(logs.count(Level::Trace, kTarget,
                       "read a successful blob message for blob 5140 in segment number SegmentNumber(5)"),
            1u);

  // The blob file holds another kind than the pointer names.
  ByteVec link_ptr = message_bytes(11, kSegNo, 77, testing::le64_bytes(blob_lsn));
  r = read(segment_with(link_ptr), 20);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<MessageRead::Corrupted>()) << r->debug();

  // A damaged blob is an error of the read, not a dangling pointer.
  ByteVec bad = testing::blob_file_bytes(9, data);
  bad[100] ^= 1;
  db_.write_blob_file(blob_lsn, bad);
  r = read(segment_with(msg), 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::corruption(DiskPointer::new_blob(0, blob_lsn)));
  EXPECT_EQ(logs.count_prefix(Level::Debug, "failed to read blob: Corruption"), 1u);

  db_.remove_blob_file(blob_lsn);
  r = read(segment_with(msg), 20);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->is<MessageRead::DanglingBlob>()) << r->debug();
  const auto& d = r->as<MessageRead::DanglingBlob>();
  EXPECT_EQ(d.header.kind, MessageKind::BlobNode);
  EXPECT_EQ(d.header.pid, 77u);
  EXPECT_EQ(d.blob_lsn, blob_lsn);
  EXPECT_EQ(d.inline_len, msg.size());
  EXPECT_EQ(logs.count(Level::Debug, kTarget,
                       "underlying blob file not found for blob 5140 in segment number SegmentNumber(5)"),
            1u);
}

TEST_P(MessageReads, DamagedMessagesReadAsCorrupted) {
  ByteVec body = pattern(40);
  ByteVec good = message_bytes(8, kSegNo, 5, body);
  struct Case {
    const char* name;
    std::function<ByteVec()> segment;
    std::uint64_t pos = 20;
    const char* log = nullptr;
  };
  auto flipped = [&](std::size_t at, std::uint8_t mask = 0x20) {
    ByteVec m = good;
    m[at] ^= mask;
    return segment_with(m);
  };
  const Case cases[] = {
      {"zeroed area", [&] { return segment_with({}); }, 20,
       "read a corrupted message with Corrupted MessageKind: MessageHeader { crc32: 0, kind: Corrupted, "
       "segment_number: SegmentNumber(0), pid: 0, len: 0 }"},
      {"unknown kind byte", [&] { return segment_with(message_bytes(12, kSegNo, 5, body)); }},
      {"crc byte flipped", [&] { return flipped(1); }},
      {"kind flipped (InlineNode to InlineLink)", [&] { return flipped(4, 0x02); }},
      {"body byte flipped", [&] { return flipped(good.size() - 1); }},
      {"wrong segment number", [&] { return segment_with(message_bytes(8, kSegNo + 1, 5, body)); }},
      {"length past the segment", [&] { return segment_with(message_bytes(8, kSeg - 20 - 8 + 1, kSegNo, 5, {})); }},
      {"length of 2^64 - 1", [&] { return segment_with(message_bytes(8, ~std::uint64_t{0}, kSegNo, 5, {})); }},
      {"manifest with 7 bytes", [&] { return segment_with(message_bytes(3, kSegNo, 5, pattern(7))); }},
      {"blob pointer with 9 bytes", [&] { return segment_with(message_bytes(7, kSegNo, 5, pattern(9))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto r = read(c.segment(), c.pos);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r->is<MessageRead::Corrupted>()) << r->debug();
    if (c.log != nullptr) {
      EXPECT_EQ(logs.count(Level::Trace, kTarget, c.log), 1u);
    }
  }
}

TEST_P(MessageReads, LengthUpToTheSegmentEndIsAccepted) {
  // A message at the last position whose body runs to the segment's last byte.
  const std::uint64_t pos = kSeg - 32;
  ByteVec body(32 - 8, 0xab);
  auto r = read(segment_with(message_bytes(10, kSegNo, 5, body), pos), pos);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<MessageRead::Inline>()) << r->debug();
  // One byte longer is impossible.
  r = read(segment_with(message_bytes(10, body.size() + 1, kSegNo, 5, body), pos), pos);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<MessageRead::Corrupted>());
}

TEST_P(MessageReads, BytesMissingFromTheSegmentAreAnEndOfFile) {
  ByteVec msg = message_bytes(8, kSegNo, 5, pattern(400));
  ByteVec seg = segment_with(msg, 20);
  seg.resize(20 + 200);  // the file ends inside the body
  auto r = read(seg, 20);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::UnexpectedEof);

  if (from_segment()) {
    r = read(seg, 300);  // past the bytes held
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error().display(), "failed to fill buffer");
    EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::UnexpectedEof);
  }
  // A short body that fits in the window reads the missing bytes as zeros: corrupt.
  msg = message_bytes(8, kSegNo, 5, pattern(30));
  seg = segment_with(msg, 20);
  seg.resize(20 + 20);
  r = read(seg, 20);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<MessageRead::Corrupted>());
}

INSTANTIATE_TEST_SUITE_P(Readers, MessageReads,
                         ::testing::Values(Reader::Segment, Reader::File, Reader::SharedShortFirstRead,
                                           Reader::SharedWholeSegment),
                         reader_name);

using MessageReadsDeath = MessageReads;

TEST_P(MessageReadsDeath, ReadsInTheHeaderOrTheRedZonePanic) {
  ByteVec seg = segment_with({});
  EXPECT_DEATH((void)read(seg, 19), "assertion failed: seg_start \\+ SEG_HEADER_LEN as LogOffset <= lid");
  EXPECT_DEATH((void)read(seg, kSeg - 31), "tried to read a message from the red zone");
}

INSTANTIATE_TEST_SUITE_P(Readers, MessageReadsDeath,
                         ::testing::Values(Reader::Segment, Reader::File, Reader::SharedShortFirstRead,
                                           Reader::SharedWholeSegment),
                         reader_name);

// ---- the read-ahead window ----

class ReadAheadReads : public ::testing::Test {
 protected:
  // Segments of 128 KiB, twice the window.
  static constexpr std::uint64_t kBig = 128 * 1024;
  static_assert(ReadAhead::kWindow < kBig);

  void SetUp() override { db_.use_file_io(io_); }

  // `count` InlineNode messages of page 7 with bodies of `body_len` bytes, one after the other
  // from byte 20 of segment `index` (whose lsn is index * kBig), written over the file.
  std::vector<LogOffset> put_messages(std::uint64_t index, int count, std::size_t body_len) {
    const LogOffset start = index * kBig;
    put(start, testing::segment_header_bytes(static_cast<std::int64_t>(start), -1));
    std::vector<LogOffset> at;
    LogOffset pos = start + 20;
    for (int i = 0; i < count; ++i) {
      ByteVec msg = message_bytes(8, index, 7, pattern(body_len, static_cast<std::uint8_t>(i)));
      put(pos, msg);
      at.push_back(pos);
      pos += msg.size();
    }
    return at;
  }
  void put(LogOffset at, const ByteVec& bytes) { ASSERT_TRUE(db_.config().file()->pwrite_all(bytes, at)); }

  // With the message's length as its cache info records it: one read without a window.
  Result<SharedMessageRead> read(LogOffset lid, ReadAhead* ahead, std::uint64_t expected_len = 2048 + 32) {
    return read_message_shared(*db_.config().file(), lid, SegmentNumber::of(static_cast<Lsn>(lid), kBig),
                               db_.config(), expected_len, ahead);
  }
  // The outcome a read of the file alone gives, with the body.
  MessageRead direct(LogOffset lid) {
    auto r = read_message_at(*db_.config().file(), lid, SegmentNumber::of(static_cast<Lsn>(lid), kBig), db_.config());
    EXPECT_TRUE(r);
    return r ? *r : MessageRead{MessageRead::Corrupted{}};
  }
  static MessageRead with_body(const SharedMessageRead& r) {
    MessageRead out = r.read;
    if (auto* m = std::get_if<MessageRead::Inline>(&out.v)) m->body.assign(r.body.begin(), r.body.end());
    return out;
  }

  testing::TempDbDir db_{kBig, "vosk-read-ahead-test"};
  std::shared_ptr<ReadFaultsIo> io_ = std::make_shared<ReadFaultsIo>();
  ReadFaultsIo& faults_ = *io_;
};

// Reads at rising positions of a segment cost one read for the first and one for each fill
// of the window; a new segment starts over, and reads in falling order read each message on
// its own. Every outcome is the one the file gives.
TEST_F(ReadAheadReads, RisingReadsOfASegmentShareOneRead) {
  // 40 messages of 2 KiB: more than one window's worth.
  const std::vector<LogOffset> first = put_messages(0, 40, 2048);
  const std::vector<LogOffset> second = put_messages(1, 3, 100);
  put(2 * kBig - 1, {0});  // a read that meets the end of the file takes one more call
  ReadAhead ahead;
  auto read_all = [&](const std::vector<LogOffset>& lids, ReadAhead& with, int& windowed) -> int {
    const int before = faults_.calls;
    for (LogOffset lid : lids) {
      SCOPED_TRACE(lid);
      auto r = read(lid, &with);
      if (!r || !r->read.is<MessageRead::Inline>()) {
        ADD_FAILURE() << (r ? r->read.debug() : r.error().debug());
        continue;
      }
      windowed += r->from_window ? 1 : 0;
      const int calls = faults_.calls;
      EXPECT_EQ(with_body(*r), direct(lid));
      faults_.calls = calls;
    }
    return faults_.calls - before;
  };
  int windowed = 0;
  EXPECT_EQ(read_all(first, ahead, windowed), 3) << "the first message, then a window of 64 KiB twice";
  EXPECT_GE(windowed, 36);
  windowed = 0;
  EXPECT_EQ(read_all(second, ahead, windowed), 2) << "a new segment starts over";
  EXPECT_EQ(windowed, 1);

  std::vector<LogOffset> falling(first.rbegin() + 34, first.rend());
  ReadAhead back;
  windowed = 0;
  EXPECT_EQ(read_all(falling, back, windowed), 6);
  EXPECT_EQ(windowed, 0);
}

// The window may hold bytes from before a message was written at a position, or from an
// earlier use of the segment: such bytes prove no message, the file is read again and its
// outcome is the read's (and the window is emptied).
TEST_F(ReadAheadReads, BytesThatDoNotProveTheMessageAreReadAgainFromTheFile) {
  const std::vector<LogOffset> at = put_messages(0, 3, 300);
  const LogOffset target = at[2] + 4000;
  const ByteVec now = message_bytes(8, 0, 7, pattern(500, 9));
  ByteVec torn = now;
  std::fill(torn.begin() + static_cast<std::ptrdiff_t>(torn.size() / 2), torn.end(), 0);
  ByteVec damaged = now;
  damaged[40] ^= 1;
  struct Case {
    const char* name;
    ByteVec before;  // what the position held when the window was filled
    ByteVec after;   // what the file holds when the message is read
  };
  const Case cases[] = {
      {"not yet written", ByteVec(now.size(), 0), now},
      {"half written", torn, now},
      {"the segment's earlier use", message_bytes(8, 3, 7, pattern(500, 9)), now},
      {"cancelled in the earlier use", message_bytes(2, 3, 7, pattern(500, 9)), now},
      {"damaged in the file too", damaged, damaged},
      {"zero in the file too", ByteVec(now.size(), 0), ByteVec(now.size(), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target, c.before);
    ReadAhead ahead;
    ASSERT_TRUE(read(at[0], &ahead));
    auto filled = read(at[1], &ahead);
    ASSERT_TRUE(filled);
    EXPECT_FALSE(filled->from_window) << "the second read fills the window";
    put(target, c.after);
    auto r = read(target, &ahead);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(r->from_window);
    EXPECT_EQ(with_body(*r), direct(target));
    EXPECT_EQ(r->read.is<MessageRead::Inline>(), c.after == now) << r->read.debug();
    // The window was emptied: what lies after the target is read again, not from it.
    auto later = read(target + now.size(), &ahead);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->from_window);
  }
}

// A first read that the window cannot hold (a message longer than it, or a read of 128
// bytes that reaches past the segment's end) is made without it.
TEST_F(ReadAheadReads, AReadTheWindowCannotHoldIsMadeWithoutIt) {
  const std::vector<LogOffset> at = put_messages(0, 2, 100);
  const ByteVec big = message_bytes(8, 0, 7, pattern(ReadAhead::kWindow + 4000, 3));
  const LogOffset big_at = at[1] + 1000;
  put(big_at, big);
  // Two messages shortly before the segment's end, and one 40 bytes before it.
  const ByteVec small = message_bytes(8, 0, 7, pattern(10, 4));
  const LogOffset near_end[] = {kBig - 2000, kBig - 1000, kBig - 40};
  for (LogOffset lid : near_end) put(lid, small);
  put(kBig, ByteVec(200, 0x5a));  // what a read past the segment's end meets
  struct Case {
    LogOffset before[2];  // the reads that come first
    LogOffset lid;
    std::uint64_t expected_len;
  };
  const Case cases[] = {
      {{at[0], at[1]}, big_at, big.size()},
      {{near_end[0], near_end[1]}, near_end[2], 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lid);
    ReadAhead ahead;
    for (LogOffset b : c.before) ASSERT_TRUE(read(b, &ahead));
    auto r = read(c.lid, &ahead, c.expected_len);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(r->read.is<MessageRead::Inline>()) << r->read.debug();
    EXPECT_EQ(with_body(*r), direct(c.lid));
  }
}

// A window that cannot be read is no failure of the message: it is read on its own.
TEST_F(ReadAheadReads, AFailedFillReadsTheMessageAlone) {
  const std::vector<LogOffset> at = put_messages(0, 3, 300);
  faults_.fail_len = ReadAhead::kWindow;
  ReadAhead ahead;
  for (LogOffset lid : at) {
    auto r = read(lid, &ahead);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(r->from_window);
    EXPECT_EQ(with_body(*r), direct(lid));
  }
}

TEST(MessageReadDebug, EveryVariant) {
  MessageHeader h{1, MessageKind::InlineNode, SegmentNumber{0}, 5, 3};
  const std::string hd = "MessageHeader { crc32: 1, kind: InlineNode, segment_number: SegmentNumber(0), pid: 5, len: 3 }";
  struct Case {
    MessageRead m;
    std::string text;
  };
  const Case cases[] = {
      {{MessageRead::Inline{h, {97, 98, 99}, 11}}, "Inline(" + hd + ", [97, 98, 99], 11)"},
      {{MessageRead::Blob{h, {1, 2}, 524308, 16}}, "Blob(" + hd + ", [1, 2], 524308, 16)"},
      {{MessageRead::Canceled{11}}, "Canceled(11)"},
      {{MessageRead::Cap{SegmentNumber{3}}}, "Cap(SegmentNumber(3))"},
      {{MessageRead::Corrupted{}}, "Corrupted"},
      {{MessageRead::DanglingBlob{h, 524308, 16}}, "DanglingBlob(" + hd + ", 524308, 16)"},
      {{MessageRead::BatchManifest{-1, 16}}, "BatchManifest(-1, 16)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.debug(), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.m), c.text);
  }
}

}  // namespace
}  // namespace vosk
