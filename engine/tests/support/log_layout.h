// The `db` file read by hand from its layout, for the damage tests: where every segment,
// segment header, message header, message body and Cap lies, and what a cut of the log at
// an lsn takes away (the bytes, intact messages, whole segments and blob files at or above
// it). Nothing here uses the engine's decoders or its checksum: the CRC-32 and the varints
// are the bitwise and field-by-field ones of log_bytes.h.
//
//   segment header: NOT crc32(bytes 4..20) LE32, lsn ^ 0x7fff.. LE64, max_stable ^ 0x7fff.. LE64
//   message: crc LE32, kind, varint len, varint segment number, varint pid, body; intact when
//            crc32(body, then header bytes 4..) XOR crc == 0xffffffff and its segment number
//            is the segment's; none starts before byte 20 of a segment or in its last 32
//
// A segment whose header fails its check still holds a log when an intact message lies
// behind the header: its lsn is the one that message's segment number gives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/tests/support/log_bytes.h"

namespace vosk::testing {

inline constexpr std::int64_t kFreedSegmentLsn = std::numeric_limits<std::int64_t>::max();

struct LaidMessage {
  std::uint64_t at = 0;  // offset in `db`
  std::uint64_t header_len = 0;
  std::uint64_t body_len = 0;
  std::uint8_t kind = 0;
  std::int64_t lsn = 0;
};

struct LaidSegment {
  std::uint64_t at = 0;
  std::uint64_t bytes = 0;  // as many as the file holds, at most the segment size
  bool header_ok = false;
  bool freed = false;  // an intact header that names no segment
  // The base lsn: the header's, or for a header that fails its check the one its first
  // intact message names; none for a freed segment or one without either.
  std::optional<std::int64_t> lsn;
  std::int64_t max_stable_lsn = -1;  // of an intact header
  // The messages one after another from byte 20, as a reader walks them: up to and with a
  // Cap, or up to the first message that is not intact.
  std::vector<LaidMessage> messages;
};

inline std::uint64_t le_at(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// The varint at `at`: (value, length), none when the bytes end inside it.
inline std::optional<std::pair<std::uint64_t, std::size_t>> varint_at(std::span<const std::uint8_t> b, std::size_t at) {
  if (at >= b.size()) return std::nullopt;
  const std::uint8_t first = b[at];
  auto need = [&](std::size_t n) { return at + n <= b.size(); };
  if (first <= 240) return std::pair{std::uint64_t{first}, std::size_t{1}};
  if (first <= 248) {
    if (!need(2)) return std::nullopt;
    return std::pair{240 + (std::uint64_t{first} - 241) * 256 + b[at + 1], std::size_t{2}};
  }
  if (first == 249) {
    if (!need(3)) return std::nullopt;
    return std::pair{2288 + std::uint64_t{b[at + 1]} * 256 + b[at + 2], std::size_t{3}};
  }
  const int width = first - 247;
  if (!need(1 + static_cast<std::size_t>(width))) return std::nullopt;
  return std::pair{le_at(b, at + 1, width), 1 + static_cast<std::size_t>(width)};
}

// The intact message at segment position `pos` of `segment` (its bytes from the segment's
// start), of segment number `number` (any number when none).
inline std::optional<LaidMessage> intact_message_at(std::span<const std::uint8_t> segment, std::uint64_t ss,
                                                    std::uint64_t pos, std::optional<std::uint64_t> number) {
  if (pos < 20 || pos + 32 > ss || pos + 5 > segment.size()) return std::nullopt;
  const std::size_t p = static_cast<std::size_t>(pos);
  const std::uint8_t kind = segment[p + 4];
  if (kind == 0 || kind > 11) return std::nullopt;
  auto len = varint_at(segment, p + 5);
  if (!len) return std::nullopt;
  auto seg = varint_at(segment, p + 5 + len->second);
  if (!seg) return std::nullopt;
  auto pid = varint_at(segment, p + 5 + len->second + seg->second);
  if (!pid) return std::nullopt;
  const std::uint64_t header_len = 5 + len->second + seg->second + pid->second;
  if (len->first > ss - pos - header_len || pos + header_len + len->first > segment.size()) return std::nullopt;
  if (number && seg->first != *number) return std::nullopt;
  const auto body = segment.subspan(p + header_len, static_cast<std::size_t>(len->first));
  std::uint32_t crc = slow_crc32(body);
  crc = slow_crc32(segment.subspan(p + 4, static_cast<std::size_t>(header_len - 4)), crc);
  if ((crc ^ static_cast<std::uint32_t>(le_at(segment, p, 4))) != 0xffffffffu) return std::nullopt;
  LaidMessage m;
  m.at = pos;
  m.header_len = header_len;
  m.body_len = len->first;
  m.kind = kind;
  m.lsn = static_cast<std::int64_t>(seg->first * ss + pos);
  return m;
}

inline std::vector<LaidSegment> lay_out_log(std::span<const std::uint8_t> db, std::uint64_t ss) {
  std::vector<LaidSegment> out;
  for (std::uint64_t at = 0; at + 20 <= db.size(); at += ss) {
    LaidSegment s;
    s.at = at;
    s.bytes = std::min<std::uint64_t>(ss, db.size() - at);
    const auto seg = db.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(s.bytes));
    const std::uint32_t stored = static_cast<std::uint32_t>(le_at(seg, 0, 4));
    s.header_ok = stored == ~slow_crc32(seg.subspan(4, 16));
    const auto lsn = static_cast<std::int64_t>(le_at(seg, 4, 8) ^ 0x7fffffffffffffffULL);
    if (s.header_ok) {
      s.max_stable_lsn = static_cast<std::int64_t>(le_at(seg, 12, 8) ^ 0x7fffffffffffffffULL);
      s.freed = lsn == kFreedSegmentLsn;
      if (!s.freed) s.lsn = lsn;
    } else {
      for (std::uint64_t pos = 20; pos + 32 <= ss && pos + 5 <= s.bytes; ++pos) {
        if (auto m = intact_message_at(seg, ss, pos, std::nullopt)) {
          s.lsn = m->lsn - static_cast<std::int64_t>(pos);
          break;
        }
      }
    }
    if (s.lsn) {
      const std::uint64_t number = static_cast<std::uint64_t>(*s.lsn) / ss;
      for (std::uint64_t pos = 20; pos + 32 <= ss;) {
        auto m = intact_message_at(seg, ss, pos, number);
        if (!m) break;
        m->at += at;
        s.messages.push_back(*m);
        if (m->kind == 2) break;
        pos += m->header_len + m->body_len;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// What a cut of the log at `end` takes away from the files as they are: every segment byte
// that is not zero at an lsn >= end, the intact messages from there on other than Caps
// (after a damaged one the next is searched byte by byte), the segments that lie wholly
// above it, and the blob files named by an lsn >= end.
struct Dropped {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t segments = 0;
  std::uint64_t blobs = 0;
  friend bool operator==(const Dropped&, const Dropped&) = default;
};

inline std::string dropped_text(const Dropped& d) {
  return std::to_string(d.bytes) + " bytes, " + std::to_string(d.messages) + " messages, " +
         std::to_string(d.segments) + " segments, " + std::to_string(d.blobs) + " blobs";
}

inline Dropped dropped_by_cut(std::span<const std::uint8_t> db, std::uint64_t ss, const std::vector<std::int64_t>& blobs,
                              std::int64_t end) {
  Dropped d;
  for (const LaidSegment& s : lay_out_log(db, ss)) {
    if (!s.lsn || *s.lsn + static_cast<std::int64_t>(ss) <= end) continue;
    const auto seg = db.subspan(static_cast<std::size_t>(s.at), static_cast<std::size_t>(s.bytes));
    const std::uint64_t from = *s.lsn >= end ? 0 : static_cast<std::uint64_t>(end - *s.lsn);
    if (from == 0) ++d.segments;
    for (std::uint64_t i = from; i < s.bytes; ++i) d.bytes += seg[static_cast<std::size_t>(i)] != 0 ? 1 : 0;
    const std::uint64_t number = static_cast<std::uint64_t>(*s.lsn) / ss;
    for (std::uint64_t pos = std::max<std::uint64_t>(from, 20); pos + 32 <= ss;) {
      auto m = intact_message_at(seg, ss, pos, number);
      if (!m) {
        ++pos;
        continue;
      }
      // A Cap is the padding that closes a segment, no message of the log's.
      if (m->kind != 2) ++d.messages;
      pos += m->header_len + m->body_len;
    }
  }
  for (std::int64_t b : blobs) d.blobs += b >= end ? 1 : 0;
  return d;
}

}  // namespace vosk::testing
