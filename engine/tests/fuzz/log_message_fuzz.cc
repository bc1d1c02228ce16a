// Reads one message at every position of an arbitrary segment: the reader never reads past
// the bytes it was given, never sizes a buffer by a declared length that the segment cannot
// hold, and fails only with an end-of-file Io error or a blob's own Corruption. What it
// accepts is consistent with the bytes: an intact checksum, the expected segment number, a
// length inside the segment. At one position the file readers give the same outcome.
//
// Input: [segment size selector] [expected segment number] [position for the file reader]
//        then either the segment bytes (selector bit 7 clear), or (bit 7 set) a message to
//        encode with a valid checksum: [kind] [segment number offset] [pid] [body...], placed
//        at the file reader's position of an otherwise zero segment.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/src/pagecache/log_read.h"
#include "engine/tests/support/log_bytes.h"

namespace {

using vosk::MessageRead;

constexpr vosk::Lsn kGoodBlob = 1;  // a BlobNode blob holding kBlobData
constexpr vosk::Lsn kBadBlob = 2;   // a blob whose checksum fails
const vosk::testing::ByteVec kBlobData = {1, 2, 3, 4, 5};

vosk::testing::TempDbDir& db(std::uint64_t segment_size) {
  static vosk::testing::TempDbDir* dirs[3] = {};
  std::size_t i = segment_size == 256 ? 0 : segment_size == 512 ? 1 : 2;
  if (dirs[i] == nullptr) {
    dirs[i] = new vosk::testing::TempDbDir(segment_size, "vosk-message-fuzz");
    dirs[i]->write_blob_file(kGoodBlob, vosk::testing::blob_file_bytes(9, kBlobData));
    auto bad = vosk::testing::blob_file_bytes(9, kBlobData);
    bad[6] ^= 1;
    dirs[i]->write_blob_file(kBadBlob, bad);
    static struct Cleanup {
      ~Cleanup() {
        for (auto*& d : dirs) delete std::exchange(d, nullptr);
      }
    } cleanup;
  }
  return *dirs[i];
}

bool allowed_error(const vosk::Error& e) {
  if (e.is_io()) return e.io_error().kind() == vosk::IoErrorKind::UnexpectedEof;
  return e == vosk::Error::corruption(vosk::DiskPointer::new_blob(0, kBadBlob));
}

void check(const vosk::Result<MessageRead>& r, std::span<const std::uint8_t> segment, std::uint64_t pos,
           std::uint64_t segment_size, vosk::SegmentNumber expected) {
  if (!r) {
    if (!allowed_error(r.error())) std::abort();
    return;
  }
  const MessageRead& m = *r;
  auto held_and_intact = [&](const vosk::MessageHeader& h, std::uint32_t inline_len) {
    if (h.segment_number != expected) std::abort();
    if (inline_len > segment_size - pos || inline_len < 8 + h.len) std::abort();
    // The checksum covers exactly the bytes the message claims; where the segment holds
    // them all they must check out.
    if (pos + inline_len <= segment.size()) {
      std::size_t header_len = inline_len - static_cast<std::size_t>(h.len);
      auto msg = segment.subspan(pos, inline_len);
      if (!vosk::message_intact(h.crc32, msg.first(header_len), msg.subspan(header_len))) std::abort();
    }
  };
  if (m.is<MessageRead::Inline>()) {
    const auto& x = m.as<MessageRead::Inline>();
    if (x.body.size() != x.header.len) std::abort();
    if (vosk::is_blob_kind(x.header.kind) || x.header.kind == vosk::MessageKind::Corrupted ||
        x.header.kind == vosk::MessageKind::Cap || x.header.kind == vosk::MessageKind::Canceled ||
        x.header.kind == vosk::MessageKind::BatchManifest) {
      std::abort();
    }
    held_and_intact(x.header, x.inline_len);
  } else if (m.is<MessageRead::Blob>()) {
    const auto& x = m.as<MessageRead::Blob>();
    if (x.blob_lsn != kGoodBlob || x.data != kBlobData || x.header.kind != vosk::MessageKind::BlobNode) std::abort();
    held_and_intact(x.header, x.inline_len);
  } else if (m.is<MessageRead::DanglingBlob>()) {
    const auto& x = m.as<MessageRead::DanglingBlob>();
    if (x.blob_lsn == kGoodBlob || x.blob_lsn == kBadBlob || !vosk::is_blob_kind(x.header.kind)) std::abort();
    held_and_intact(x.header, x.inline_len);
  } else if (m.is<MessageRead::Canceled>()) {
    if (m.as<MessageRead::Canceled>().inline_len > segment_size - pos) std::abort();
  } else if (m.is<MessageRead::BatchManifest>()) {
    if (m.as<MessageRead::BatchManifest>().inline_len > segment_size - pos) std::abort();
  } else if (m.is<MessageRead::Cap>()) {
    if (m.as<MessageRead::Cap>().segment_number != expected) std::abort();
  }
  (void)m.debug();
}

bool same_outcome(const vosk::Result<MessageRead>& a, const vosk::Result<MessageRead>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  return a.error().kind() == b.error().kind();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t segment_size = std::uint64_t{256} << (data[0] % 3);
  const vosk::SegmentNumber expected{static_cast<std::uint64_t>(data[1] % 4)};
  std::uint64_t pos = vosk::SEG_HEADER_LEN + data[2] % (segment_size - vosk::MINIMUM_SEGMENT_TAIL - 19);
  auto segment = std::span<const std::uint8_t>(data + 3, size - 3);
  vosk::testing::ByteVec built;
  if ((data[0] & 0x80) != 0 && segment.size() >= 3) {
    // Blob pointers and manifests get an lsn body most of the time, so the blob paths are
    // reached; the pointed-to blob is one of the two kept ones or a missing one.
    std::uint8_t kind = segment[0] % 12;
    std::uint64_t segno = expected.value + (segment[1] % 8 == 0 ? 1 : 0);
    vosk::testing::ByteVec body(segment.begin() + 3, segment.end());
    if ((kind == 3 || vosk::is_blob_kind(static_cast<vosk::MessageKind>(kind))) && segment[1] % 4 != 1) {
      body = vosk::testing::le64_bytes(segment[2] % 3 + 1);
    }
    auto msg = vosk::testing::message_bytes(kind, segno, segment[2], body);
    built.assign(segment_size, 0);
    auto seg_header = vosk::testing::segment_header_bytes(static_cast<vosk::Lsn>(expected.value * segment_size), -1);
    std::copy(seg_header.begin(), seg_header.end(), built.begin());
    std::size_t n = std::min<std::size_t>(msg.size(), segment_size - pos);
    std::copy(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n), built.begin() + static_cast<std::ptrdiff_t>(pos));
    if (segment[1] & 0x80) built.resize(pos + n / 2);  // the file ended inside the message
    segment = built;
  }
  if (segment.size() > segment_size) segment = segment.first(segment_size);
  auto& dir = db(segment_size);
  const auto& config = dir.config();

  for (std::uint64_t at = vosk::SEG_HEADER_LEN; at <= segment_size - vosk::MINIMUM_SEGMENT_TAIL; ++at) {
    auto r = vosk::read_message(segment, at, expected, config, vosk::KeepBody::Yes);
    check(r, segment, at, segment_size, expected);
  }

  // The file reader at one position, over a file that holds exactly these bytes.
  if (pos <= segment.size()) {
    dir.write_db(vosk::testing::ByteVec(segment.begin(), segment.end()));
    auto from_file = vosk::read_message_at(*config.file(), pos, expected, config);
    check(from_file, segment, pos, segment_size, expected);
    if (!same_outcome(from_file, vosk::read_message(segment, pos, expected, config))) std::abort();
    // The shared-buffer reader, whatever length it expects, gives the same outcome with
    // the body in its buffer.
    const std::uint64_t expect_len = segment.size() > 3 ? std::uint64_t{segment[3]} * 4 : 0;
    auto same_as_file = [&](vosk::Result<vosk::SharedMessageRead> shared) {
      if (shared.has_value() != from_file.has_value()) std::abort();
      if (shared) {
        if (shared->read.is<MessageRead::Inline>()) {
          const auto& body = from_file->as<MessageRead::Inline>().body;
          const std::uint8_t* first = shared->buf.data();
          if (!std::equal(body.begin(), body.end(), shared->body.begin(), shared->body.end())) std::abort();
          if (!body.empty() && (shared->body.data() < first ||
                                shared->body.data() + shared->body.size() > first + shared->buf.size())) {
            std::abort();
          }
          std::get<MessageRead::Inline>(shared->read.v).body = body;
        } else if (shared->buf) {
          std::abort();
        }
        if (!(shared->read == *from_file)) std::abort();
      } else if (shared.error().kind() != from_file.error().kind()) {
        std::abort();
      }
    };
    same_as_file(vosk::read_message_shared(*config.file(), pos, expected, config, expect_len));
    // Through a read-ahead window filled by two reads before it, from these bytes or from
    // zeros that these bytes replaced after the fill: the outcome is still the file's.
    if (pos > vosk::SEG_HEADER_LEN + 1) {
      const vosk::File& file = *config.file();
      for (bool stale : {false, true}) {
        if (stale && !file.pwrite_all(vosk::testing::ByteVec(segment.size(), 0), 0)) std::abort();
        vosk::ReadAhead ahead;
        (void)vosk::read_message_shared(file, vosk::SEG_HEADER_LEN, expected, config, 0, &ahead);
        (void)vosk::read_message_shared(file, vosk::SEG_HEADER_LEN + 1, expected, config, 0, &ahead);
        if (stale && !file.pwrite_all(segment, 0)) std::abort();
        same_as_file(vosk::read_message_shared(file, pos, expected, config, expect_len, &ahead));
      }
    }
  }
  return 0;
}
