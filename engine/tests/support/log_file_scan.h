// Reads back the messages of a `db` file byte by byte against the log layout, for tests of
// the log writer: segments with intact headers in lsn order, from the lowest one, as long as
// each follows the previous one (base lsns one segment apart); inside a segment the messages
// after the header up to a Cap, the red zone, or the first message that is not intact (a
// torn or unwritten tail ends the scan there).
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "engine/src/crc32.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/parallel_io_unix.h"
#include "engine/src/serialization.h"

namespace vosk::testing {

struct ScannedMessage {
  Lsn lsn = 0;
  LogOffset lid = 0;
  MessageKind kind = MessageKind::Corrupted;
  PageId pid = 0;
  std::vector<std::uint8_t> body;
};

struct FileScan {
  std::vector<ScannedMessage> messages;  // every intact message, Canceled and Cap included
  bool torn = false;                     // the scan stopped at a message that was not intact
  std::map<Lsn, LogOffset> segments;     // intact segment headers, base lsn -> offset
};

inline FileScan scan_log_file(const std::filesystem::path& db, std::uint64_t ss) {
  FileScan out;
  auto file = File::open(db, O_RDONLY);
  if (!file) return out;
  auto bytes = file->read_from(0);
  if (!bytes) return out;
  const auto& b = *bytes;
  for (std::uint64_t off = 0; off + SEG_HEADER_LEN <= b.size(); off += ss) {
    auto h = SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN>(b.data() + off, SEG_HEADER_LEN));
    if (h.ok) out.segments.emplace(h.lsn, off);
  }
  std::optional<Lsn> expect;
  for (const auto& [base, off] : out.segments) {
    if (expect && base != *expect) break;
    expect = base + static_cast<Lsn>(ss);
    std::uint64_t end = std::min<std::uint64_t>(off + ss, b.size());
    std::uint64_t at = off + SEG_HEADER_LEN;
    bool segment_done = false;
    while (!segment_done && at + MINIMUM_SEGMENT_TAIL <= off + ss) {
      if (at + 5 > end) {
        out.torn = true;
        return out;
      }
      ReadCursor cur(std::span<const std::uint8_t>(b.data() + at, end - at));
      auto mh = MessageHeader::deserialize(cur);
      if (!mh) {
        out.torn = true;
        return out;
      }
      std::size_t hlen = mh->serialized_size();
      if (at + hlen + mh->len > end || mh->segment_number.value != static_cast<std::uint64_t>(base) / ss) {
        out.torn = true;
        return out;
      }
      std::span<const std::uint8_t> header(b.data() + at, hlen);
      std::span<const std::uint8_t> body(b.data() + at + hlen, static_cast<std::size_t>(mh->len));
      if (!message_intact(mh->crc32, header, body)) {
        out.torn = true;
        return out;
      }
      Lsn lsn = base + static_cast<Lsn>(at - off);
      out.messages.push_back({lsn, at, mh->kind, mh->pid, std::vector<std::uint8_t>(body.begin(), body.end())});
      if (mh->kind == MessageKind::Cap) segment_done = true;
      at += hlen + mh->len;
    }
    if (!segment_done && at + MINIMUM_SEGMENT_TAIL <= off + ss) break;
  }
  return out;
}

}  // namespace vosk::testing
