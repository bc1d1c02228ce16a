// The recovery decision itself (plan_from_files: header scan, tear rule, both walks, the
// plan) over a damaged log and a snapshot: it reads only, never aborts, fails only with
// Corruption, and never cuts below what the input proves. Every page message that lies at
// or below the largest stable lsn that the snapshot or an intact header records (and not
// below the snapshot's segment) is kept when the decision is a cut, and one of those whose
// bytes were damaged makes it Corruption; an undamaged input is never refused and keeps its
// whole log. A segment whose header is damaged or zero while intact messages of its own lie
// behind it is never left to be taken for a free segment: each such message is kept, or
// the plan drops the segment whole (a torn segment) or zeroes it from the end of the log on
// (the last segment), and the cut counts at least those messages.
//
// Input: [seed] [snapshot selector] then a truncation length (2 bytes) and (offset: 2 bytes,
// xor mask: 1 byte) triples applied to a well-formed log of up to six segments of 256 bytes
// (at offsets equal to their lsns), whose headers record growing stable lsns at message
// ends; a mask of 0 zeroes the header of the segment that holds the offset. An odd
// selector gives a snapshot of the log as far as one of its messages.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/src/pagecache/snapshot.h"
#include "engine/tests/support/log_bytes.h"

namespace {

using vosk::Lsn;
using vosk::testing::ByteVec;

constexpr std::uint64_t kSeg = 256;
constexpr Lsn kSegL = static_cast<Lsn>(kSeg);

vosk::testing::TempDbDir& db() {
  static vosk::testing::TempDbDir dir(kSeg, "vosk-decision-fuzz");
  return dir;
}

struct Message {
  Lsn lsn = 0, end = 0;
  vosk::LogKind kind = vosk::LogKind::Replace;
  vosk::PageId pid = 0;
};

struct Generated {
  ByteVec bytes;
  std::vector<Message> messages;  // the page messages, in log order
  Lsn log_end = 0;                // the lsn after the last message
};

// Pages 0 to 3 are written first, in order, so that any prefix of the log leaves no page id
// without a state below the highest one; then replaces, links, frees and cancelled
// reservations of pages 2 and 3.
Generated generate(std::uint8_t seed) {
  Generated g;
  vosk::testing::DbImage img(kSeg);
  std::uint32_t x = seed * 2654435761u + 7;
  auto rnd = [&](std::uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  const std::uint64_t segments = 1 + seed % 6;
  Lsn stable = -1;
  std::uint32_t written = 0;
  for (std::uint64_t s = 0; s < segments; ++s) {
    // What was stable when the segment began: the end of some message before it.
    if (s > 0 && !g.messages.empty() && rnd(3) != 0) {
      stable = std::max(stable, g.messages[rnd(static_cast<std::uint32_t>(g.messages.size()))].end - 1);
    }
    img.begin_segment(s, static_cast<Lsn>(s * kSeg), stable);
    while (img.segment_end() - img.offset() >= vosk::MINIMUM_SEGMENT_TAIL && rnd(12) != 0) {
      std::uint8_t kind = 8;  // InlineNode
      vosk::PageId pid = written;
      if (written >= 4) {
        const std::uint32_t r = rnd(10);
        kind = r < 5 ? 8 : r < 8 ? 10 : r < 9 ? 4 : 1;  // node, link, free, cancelled
        pid = 2 + rnd(2);
      }
      ByteVec body(kind == 4 ? 0 : 3 + rnd(40), static_cast<std::uint8_t>(pid + 1));
      ByteVec msg = vosk::testing::message_bytes(kind, img.segment_number(), pid, body);
      if (img.offset() + msg.size() > img.segment_end()) break;
      const Lsn at = img.lsn();
      img.append(msg);
      if (kind != 1) {
        ++written;
        const vosk::LogKind role = kind == 8 ? vosk::LogKind::Replace : kind == 10 ? vosk::LogKind::Link : vosk::LogKind::Free;
        g.messages.push_back(Message{at, img.lsn(), role, pid});
      }
    }
    g.log_end = img.lsn();
    if (s + 1 < segments) img.cap();
  }
  g.bytes = img.bytes();
  g.bytes.resize(static_cast<std::size_t>(img.offset()));
  return g;
}

// The snapshot a recovery that ended after message `last` would have written.
vosk::Snapshot snapshot_through(const Generated& g, std::size_t last) {
  vosk::Snapshot snap;
  for (std::size_t i = 0; i <= last; ++i) {
    const Message& m = g.messages[i];
    if (!snap.apply(m.kind, m.pid, m.lsn, vosk::DiskPointer::new_inline(static_cast<vosk::LogOffset>(m.lsn)),
                    static_cast<std::uint64_t>(m.end - m.lsn))) {
      std::abort();
    }
  }
  const Lsn end = g.messages[last].end;
  const Lsn e = end % kSegL;
  if (e + static_cast<Lsn>(vosk::MAX_MESSAGE_HEADER) >= kSegL) {
    snap.stable_lsn = end - e + kSegL;
  } else {
    snap.stable_lsn = end;
    snap.active_segment = static_cast<vosk::LogOffset>(end - e);
  }
  return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Generated g = generate(data[0]);
  if (g.messages.size() < 4) return 0;
  vosk::Snapshot snapshot;
  if (data[1] % 2 == 1) snapshot = snapshot_through(g, 3 + (data[1] / 2) % (g.messages.size() - 3));
  // A snapshot that does not fit the log as written is refused before the log is read; the
  // decision is about the log.
  if (!vosk::check_recovered(snapshot, kSeg, std::nullopt)) return 0;

  ByteVec file = g.bytes;
  std::size_t i = 2;
  if (i + 2 <= size) {
    const std::uint64_t cut = (std::uint64_t{data[i]} | std::uint64_t{data[i + 1]} << 8) % (file.size() + 1);
    file.resize(static_cast<std::size_t>(cut));
    i += 2;
  }
  for (; i + 3 <= size; i += 3) {
    if (file.empty()) continue;
    const std::uint64_t at = (std::uint64_t{data[i]} | std::uint64_t{data[i + 1]} << 8) % file.size();
    if (data[i + 2] == 0) {
      const std::uint64_t seg = at - at % kSeg;
      std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(seg),
                  std::min<std::uint64_t>(vosk::SEG_HEADER_LEN, file.size() - seg), 0);
      continue;
    }
    file[at] ^= data[i + 2];
  }
  // The bytes that differ from the log as written (flips that cancel out are none).
  std::vector<bool> damaged(g.bytes.size(), false);
  for (std::size_t b = 0; b < g.bytes.size(); ++b) damaged[b] = b >= file.size() || file[b] != g.bytes[b];
  const bool intact = std::find(damaged.begin(), damaged.end(), true) == damaged.end();

  // What the damaged input proves: the snapshot, and every intact header of its segment on.
  const Lsn base = snapshot.stable_lsn ? *snapshot.stable_lsn - *snapshot.stable_lsn % kSegL : 0;
  Lsn proven = snapshot.stable_lsn ? *snapshot.stable_lsn - 1 : -1;
  for (std::uint64_t off = 0; off + vosk::SEG_HEADER_LEN <= file.size(); off += kSeg) {
    auto h = vosk::SegmentHeader::decode(std::span<const std::uint8_t>(file).subspan(off).first<vosk::SEG_HEADER_LEN>());
    // Damage that forged another intact header is beyond this check.
    if (h.ok && h.lsn != static_cast<Lsn>(off)) return 0;
    if (h.ok && h.lsn >= base) proven = std::max(proven, h.max_stable_lsn);
  }

  auto& dir = db();
  dir.write_db(file);
  auto plan = vosk::plan_from_files(snapshot, dir.config());
  if (!plan) {
    if (plan.error() != vosk::Error::corruption()) std::abort();
    if (intact) std::abort();  // an undamaged log is never refused
    return 0;
  }
  const Lsn end = plan->snapshot.stable_lsn.value_or(0);
  if (intact && plan->snapshot.stable_lsn && end < g.log_end) std::abort();
  // Every intact page message after the end of the log lies in a segment that the plan
  // drops whole or zeroes from the end on; none is left for the start to free unannounced.
  std::uint64_t intact_dropped = 0;
  for (const Message& m : g.messages) {
    if (m.lsn < base || m.end <= end) continue;
    bool whole = true;
    for (Lsn b = m.lsn; b < m.end; ++b) whole = whole && !damaged[static_cast<std::size_t>(b)];
    if (!whole) continue;
    ++intact_dropped;
    const auto seg = static_cast<vosk::LogOffset>(m.lsn - m.lsn % kSegL);
    const bool torn = std::any_of(plan->torn_segments.begin(), plan->torn_segments.end(),
                                  [&](const auto& t) { return t.second == seg; });
    const bool zeroed = plan->snapshot.active_segment == seg && plan->zero_from &&
                        *plan->zero_from <= static_cast<vosk::LogOffset>(m.lsn);
    if (!torn && !zeroed) std::abort();
  }
  if (plan->dropped_messages < intact_dropped) std::abort();
  for (const Message& m : g.messages) {
    if (m.lsn < base || m.lsn > proven) continue;
    // A proven message is kept whole, and was not damaged.
    if (end < m.end) std::abort();
    for (Lsn b = m.lsn; b < m.end; ++b) {
      if (damaged[static_cast<std::size_t>(b)]) std::abort();
    }
  }
  return 0;
}
