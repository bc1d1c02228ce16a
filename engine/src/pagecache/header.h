// The bytes of the log file `db`: segment headers, message headers, message kinds and the
// padding that closes a segment.
//
// `db` is a sequence of segments of segment_size bytes. Each segment in use starts with a
// 20-byte SegmentHeader:
//   [0,4)   crc: NOT CRC-32 of bytes 4..20, little-endian
//   [4,12)  lsn (the segment's base) XOR 0x7fffffffffffffff, little-endian
//   [12,20) max_stable_lsn XOR 0x7fffffffffffffff, little-endian (-1: nothing stable yet)
// Messages follow back to back: a MessageHeader, then its body.
//   [0,4) crc32, [4] kind, then varints len, segment_number, pid: 8 to 32 bytes.
// A message's crc32 is NOT of the CRC-32 over the body and then, continuing, header bytes
// 4 to the end of the header; a message is intact when that CRC XOR the stored value is
// 0xffffffff.
//
// Red zone: no message starts in the segment header or within the last 32 bytes of a
// segment. A segment's unused tail of 32 bytes or more holds a Cap message (kind 2, len =
// unused - 32, pid all ones) followed by zeros; a shorter tail is all zeros.
//
// Pure values and functions; callable from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/src/debug_format.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/serialization.h"

namespace vosk {

inline constexpr std::size_t SEG_HEADER_LEN = 20;
inline constexpr std::size_t MAX_MESSAGE_HEADER = 32;
// A message never starts with fewer than this many bytes left in its segment.
inline constexpr std::size_t MINIMUM_SEGMENT_TAIL = 32;
// The pid of a Cap message.
inline constexpr PageId CAP_PID = ~PageId{0};

// lsn / segment_size: the number of the segment an lsn was written in.
struct SegmentNumber {
  std::uint64_t value = 0;

  static SegmentNumber of(Lsn lsn, std::uint64_t segment_size);
  friend bool operator==(SegmentNumber, SegmentNumber) = default;
  friend auto operator<=>(SegmentNumber, SegmentNumber) = default;
  std::string debug(bool pretty = false) const;  // SegmentNumber(3)
};

enum class MessageKind : std::uint8_t {
  Corrupted = 0,
  Canceled = 1,
  Cap = 2,
  BatchManifest = 3,
  Free = 4,
  Counter = 5,
  InlineMeta = 6,
  BlobMeta = 7,
  InlineNode = 8,
  BlobNode = 9,
  InlineLink = 10,
  BlobLink = 11,
};

// Bytes 0 to 11 map to their kind; any other byte is Corrupted (with a debug log).
MessageKind message_kind_from(std::uint8_t byte);
std::string_view message_kind_name(MessageKind kind) noexcept;
constexpr std::uint8_t message_kind_byte(MessageKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
constexpr bool is_blob_kind(MessageKind k) noexcept {
  return k == MessageKind::BlobMeta || k == MessageKind::BlobNode || k == MessageKind::BlobLink;
}

// The page-level role of a message.
enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };

LogKind log_kind_from(MessageKind kind);
std::string_view log_kind_name(LogKind kind) noexcept;

// The lsn of the header a freed segment is given (segment.h): no segment can have it, since
// no segment's lsns fit above it, so readers never take such a segment for one of the log.
inline constexpr Lsn FREED_SEGMENT_LSN = std::numeric_limits<Lsn>::max();

struct SegmentHeader {
  Lsn lsn = 0;
  Lsn max_stable_lsn = 0;
  bool ok = false;

  static std::array<std::uint8_t, SEG_HEADER_LEN> encode(Lsn lsn, Lsn max_stable_lsn) noexcept;
  // `ok` is true when the stored crc is the NOT of the CRC-32 of bytes 4..20.
  static SegmentHeader decode(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes) noexcept;

  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
  // SegmentHeader { lsn: 0, max_stable_lsn: -1, ok: true }, or the multi-line form.
  std::string debug(bool pretty = false) const;
};

struct MessageHeader {
  std::uint32_t crc32 = 0;
  MessageKind kind = MessageKind::Corrupted;
  SegmentNumber segment_number;
  PageId pid = 0;
  std::uint64_t len = 0;

  // 5 + the three varints.
  std::size_t serialized_size() const noexcept;
  // crc32, kind, len, segment_number, pid, in that order on disk.
  void serialize_into(WriteCursor& out) const;
  // Decodes a header from the front of `in` and advances past it: fewer than 5 bytes, or a
  // varint that is missing or cut off, is Corruption without a location.
  static Result<MessageHeader> deserialize(ReadCursor& in);

  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
  // MessageHeader { crc32: 1, kind: InlineNode, segment_number: SegmentNumber(0), pid: 5, len: 3 }
  std::string debug(bool pretty = false) const;
};

// The stored crc32 of a message: NOT CRC-32(body, then header bytes 4..). `header` is the
// whole encoded header (its first 4 bytes are not covered).
std::uint32_t message_crc(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) noexcept;
// True when `stored` is the crc of this header and body.
bool message_intact(std::uint32_t stored, std::span<const std::uint8_t> header,
                    std::span<const std::uint8_t> body) noexcept;

// A whole message (header with its crc, then the body).
std::vector<std::uint8_t> encode_message(MessageKind kind, SegmentNumber segment_number, PageId pid,
                                         std::span<const std::uint8_t> body);

// Fills the unused tail of a segment: a Cap message and zeros when it is 32 bytes or more,
// only zeros otherwise.
void write_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment_number);

}  // namespace vosk

template <>
struct fmt::formatter<vosk::MessageKind> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(vosk::MessageKind k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", vosk::message_kind_name(k));
  }
};
template <>
struct fmt::formatter<vosk::LogKind> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(vosk::LogKind k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", vosk::log_kind_name(k));
  }
};
template <>
struct fmt::formatter<vosk::SegmentNumber> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(vosk::SegmentNumber n, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", n.debug(pretty));
  }
};
template <>
struct fmt::formatter<vosk::SegmentHeader> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(const vosk::SegmentHeader& h, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", h.debug(pretty));
  }
};
template <>
struct fmt::formatter<vosk::MessageHeader> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(const vosk::MessageHeader& h, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", h.debug(pretty));
  }
};
