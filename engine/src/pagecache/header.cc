/*
 * Encodes and decodes the fixed parts of the log file: the 20-byte segment header, the
 * variable-length message header, whole messages with their checksum, and the Cap padding that
 * closes a segment. Writers call encode_message or write_segment_tail. Readers call
 * SegmentHeader::decode, MessageHeader::deserialize and message_intact, then map the kind byte
 * with message_kind_from and log_kind_from. Checksums are stored inverted. A message's checksum
 * runs over its body before the header's tail, so writer and reader must feed the CRC in the same
 * order.
 */
#include "engine/src/pagecache/header.h"

#include <cstring>

#include "base/src/panic.h"
#include "engine/src/crc32.h"
#include "engine/src/log.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache";
// Example: lsn 0 is stored as 0x7fffffffffffffff, and max_stable_lsn -1 (all ones) as
// 0x8000000000000000; decode applies the same XOR to get them back.
constexpr std::uint64_t kLsnMask = 0x7fffffffffffffffULL;

// Indexed by the MessageKind value, so the order must match the enum's numbering 0 to 11.
constexpr std::string_view kMessageKindNames[] = {
    "Corrupted", "Canceled",   "Cap",      "BatchManifest", "Free",       "Counter",
    "InlineMeta", "BlobMeta",  "InlineNode", "BlobNode",    "InlineLink", "BlobLink",
};
// Indexed by LogKind value in enum order, 0 to 4.
constexpr std::string_view kLogKindNames[] = {"Replace", "Link", "Free", "Skip", "Corrupted"};

// Writes the low `width` bytes of v, least significant first, and get_le reads them back the same
// way. Example: width 4 of 0x01020304 gives 04 03 02 01.
void put_le(std::uint8_t* out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

}  // namespace

SegmentNumber SegmentNumber::of(Lsn lsn, std::uint64_t segment_size) {
  // A negative lsn or a zero segment size panics instead of dividing. Example: lsn 2500 with
  // segment size 1024 is segment 2.
  if (lsn < 0 || segment_size == 0) panic("segment number of lsn {} with segment size {}", lsn, segment_size);
  return SegmentNumber{static_cast<std::uint64_t>(lsn) / segment_size};
}

std::string SegmentNumber::debug(bool pretty) const {
  return pretty ? fmt::format("SegmentNumber(\n    {},\n)", value) : fmt::format("SegmentNumber({})", value);
}

MessageKind message_kind_from(std::uint8_t byte) {
  // Relies on MessageKind values 0 to 11 being contiguous. Any larger byte maps to Corrupted
  // rather than to an out-of-range enum value.
  if (byte <= 11) return static_cast<MessageKind>(byte);
  VOSK_LOG(Debug, kTarget, "encountered unexpected message kind byte {}", byte);
  return MessageKind::Corrupted;
}

std::string_view message_kind_name(MessageKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kMessageKindNames) ? kMessageKindNames[i] : "Corrupted";
}

// Corrupted is the only kind without a case, so only it reaches the log line and the Corrupted
// role.
LogKind log_kind_from(MessageKind kind) {
  switch (kind) {
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest: return LogKind::Skip;
    case MessageKind::Free: return LogKind::Free;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return LogKind::Link;
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return LogKind::Replace;
    case MessageKind::Corrupted: break;
  }
  VOSK_LOG(Debug, kTarget, "encountered unexpected message kind byte {}", message_kind_name(kind));
  return LogKind::Corrupted;
}

std::string_view log_kind_name(LogKind kind) noexcept { return kLogKindNames[static_cast<std::size_t>(kind)]; }

// Bytes 0..4 are still zero while the CRC-32 of bytes 4..20 is taken, and are then filled with its
// NOT. decode compares the same range against the NOT of the stored value.
std::array<std::uint8_t, SEG_HEADER_LEN> SegmentHeader::encode(Lsn lsn, Lsn max_stable_lsn) noexcept {
  std::array<std::uint8_t, SEG_HEADER_LEN> out{};
  put_le(out.data() + 4, static_cast<std::uint64_t>(lsn) ^ kLsnMask, 8);
  put_le(out.data() + 12, static_cast<std::uint64_t>(max_stable_lsn) ^ kLsnMask, 8);
  std::uint32_t crc = ~crc32(std::span<const std::uint8_t>(out).subspan(4));
  put_le(out.data(), crc, 4);
  return out;
}

SegmentHeader SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes) noexcept {
  auto stored = static_cast<std::uint32_t>(get_le(bytes.data(), 4));
  SegmentHeader h;
  h.lsn = static_cast<Lsn>(get_le(bytes.data() + 4, 8) ^ kLsnMask);
  h.max_stable_lsn = static_cast<Lsn>(get_le(bytes.data() + 12, 8) ^ kLsnMask);
  // The lsns are decoded even when the checksum fails, so callers must check ok before trusting
  // them.
  h.ok = crc32(bytes.subspan(4)) == ~stored;
  return h;
}

std::string SegmentHeader::debug(bool pretty) const {
  if (pretty) {
    return fmt::format("SegmentHeader {{\n    lsn: {},\n    max_stable_lsn: {},\n    ok: {},\n}}", lsn,
                       max_stable_lsn, ok);
  }
  return fmt::format("SegmentHeader {{ lsn: {}, max_stable_lsn: {}, ok: {} }}", lsn, max_stable_lsn, ok);
}

std::size_t MessageHeader::serialized_size() const noexcept {
  // The 5 is the 4-byte crc plus the kind byte, so a header whose three varints are one byte each
  // is 8 bytes long.
  return 5 + varint_size(len) + varint_size(segment_number.value) + varint_size(pid);
}

void MessageHeader::serialize_into(WriteCursor& out) const {
  out.put_le(crc32, 4);
  out.put_u8(message_kind_byte(kind));
  varint_write(out, len);
  varint_write(out, segment_number.value);
  varint_write(out, pid);
}

Result<MessageHeader> MessageHeader::deserialize(ReadCursor& in) {
  // The crc and kind need 5 bytes before any varint is read. An unknown kind byte still yields a
  // header, with kind Corrupted.
  if (in.remaining() < 5) return corruption();
  MessageHeader h;
  h.crc32 = static_cast<std::uint32_t>(get_le(in.data(), 4));
  h.kind = message_kind_from(in.data()[4]);
  in.skip(5);
  auto len = varint_read(in);
  if (!len) return unexpected(std::move(len).error());
  auto seg = varint_read(in);
  if (!seg) return unexpected(std::move(seg).error());
  auto pid = varint_read(in);
  if (!pid) return unexpected(std::move(pid).error());
  h.len = *len;
  h.segment_number = SegmentNumber{*seg};
  h.pid = *pid;
  return h;
}

std::string MessageHeader::debug(bool pretty) const {
  if (pretty) {
    return fmt::format(
        "MessageHeader {{\n    crc32: {},\n    kind: {},\n    segment_number: SegmentNumber(\n        {},\n    ),\n"
        "    pid: {},\n    len: {},\n}}",
        crc32, message_kind_name(kind), segment_number.value, pid, len);
  }
  return fmt::format("MessageHeader {{ crc32: {}, kind: {}, segment_number: {}, pid: {}, len: {} }}", crc32,
                     message_kind_name(kind), segment_number.debug(), pid, len);
}

// The body is hashed first, then the CRC continues over the header after its crc field, so the crc
// bytes never cover themselves. A header of 4 bytes or fewer adds nothing.
std::uint32_t message_crc(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) noexcept {
  std::uint32_t crc = crc32(body);
  if (header.size() > 4) crc = crc32_update(crc, header.subspan(4));
  return ~crc;
}

bool message_intact(std::uint32_t stored, std::span<const std::uint8_t> header,
                    std::span<const std::uint8_t> body) noexcept {
  // ~message_crc undoes the inversion, so the XOR is all ones exactly when stored equals
  // message_crc(header, body).
  return (~message_crc(header, body) ^ stored) == 0xffffffffu;
}

std::vector<std::uint8_t> encode_message(MessageKind kind, SegmentNumber segment_number, PageId pid,
                                         std::span<const std::uint8_t> body) {
  // The crc field starts at 0 and is overwritten only after the body is copied, because
  // message_crc needs the finished header bytes.
  MessageHeader h{0, kind, segment_number, pid, body.size()};
  std::size_t hlen = h.serialized_size();
  std::vector<std::uint8_t> out(hlen + body.size());
  WriteCursor cur(out);
  h.serialize_into(cur);
  if (!body.empty()) std::memcpy(out.data() + hlen, body.data(), body.size());
  put_le(out.data(), message_crc(std::span(out).first(hlen), body), 4);
  return out;
}

void write_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment_number) {
  std::fill(tail.begin(), tail.end(), std::uint8_t{0});
  // Zeros go in first, so a tail too short for a Cap, and the Cap's own body, both read as zeros.
  if (tail.size() < MINIMUM_SEGMENT_TAIL) return;
  // len is the tail size minus 32, so header and body fit. Example: a 100-byte tail declares len
  // 68, and with a header of at most 32 bytes the body ends at or before the tail's end.
  MessageHeader h{0, MessageKind::Cap, segment_number, CAP_PID, tail.size() - MAX_MESSAGE_HEADER};
  std::size_t hlen = h.serialized_size();
  WriteCursor cur(tail);
  h.serialize_into(cur);
  // The declared body lies inside the tail (header <= 32 bytes), all zeros.
  std::uint32_t crc = crc32(tail.subspan(hlen, static_cast<std::size_t>(h.len)));
  // Uses the same order as message_crc: the zero body first, then the header from byte 4, and
  // finally the inversion.
  crc = ~crc32_update(crc, tail.subspan(4, hlen - 4));
  put_le(tail.data(), crc, 4);
}

}  // namespace vosk
