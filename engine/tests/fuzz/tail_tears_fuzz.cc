// The recovery walk over damaged logs: header scan, tail-tear check, then the bounded
// iterator, drained. It never reads out of bounds, fails only with Corruption, every item
// lies inside the file and below the end found, items come in rising lsn order, and damage
// is found where it is: every message that ends before the first damaged byte (or the
// first blob pointer without its file above what the headers prove) is still part of the
// log.
//
// Input: [mode] then either the raw `db` file (mode even), or a seed for a well-formed log
// of up to six segments of 256 bytes followed by edits (mode odd): a truncation length (2
// bytes) and (offset: 2 bytes, xor mask: 1 byte) triples applied to that log.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/tests/support/log_bytes.h"

namespace {

using vosk::Lsn;
using vosk::testing::ByteVec;

constexpr std::uint64_t kSeg = 256;

vosk::testing::TempDbDir& db() {
  static vosk::testing::TempDbDir dir(kSeg, "vosk-tail-fuzz");
  return dir;
}

struct Generated {
  ByteVec bytes;
  std::vector<std::pair<Lsn, Lsn>> messages;  // [lsn, end) of every message but the Caps
  std::vector<Lsn> dangling;                  // the blob pointers (none has its file)
};

// Segments at offsets equal to their lsns, each closed by a Cap but the last, with page
// messages, cancelled ones, dangling blob pointers and reached batch manifests.
Generated generate(std::uint8_t seed) {
  Generated g;
  vosk::testing::DbImage img(kSeg);
  std::uint32_t x = seed * 2654435761u + 1;
  auto rnd = [&](std::uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  const std::uint64_t segments = 1 + seed % 6;
  for (std::uint64_t s = 0; s < segments; ++s) {
    img.begin_segment(s, static_cast<Lsn>(s * kSeg), s == 0 ? -1 : static_cast<Lsn>((s - 1) * kSeg));
    // A message may start while 32 bytes or more are left and must fit in the segment.
    while (img.segment_end() - img.offset() >= vosk::MINIMUM_SEGMENT_TAIL && rnd(16) != 0) {
      std::uint8_t kind = static_cast<std::uint8_t>(1 + rnd(11));
      ByteVec body(rnd(70), static_cast<std::uint8_t>(kind));
      if (kind == 2) kind = 1;  // a Cap only closes a segment
      if (kind == 3) body = vosk::testing::le64_bytes(img.lsn());  // a manifest the log reached
      if (vosk::is_blob_kind(static_cast<vosk::MessageKind>(kind))) {
        body = vosk::testing::le64_bytes(img.lsn() + 1000000);  // no blob file: dangling
        g.dangling.push_back(img.lsn());
      }
      ByteVec msg = vosk::testing::message_bytes(kind, img.segment_number(), 2 + rnd(5), body);
      if (img.offset() + msg.size() > img.segment_end()) break;
      Lsn at = img.lsn();
      img.append(msg);
      g.messages.emplace_back(at, img.lsn());
    }
    if (s + 1 < segments) img.cap();
  }
  g.bytes = img.bytes();
  g.bytes.resize(static_cast<std::size_t>(img.offset()));
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ByteVec file;
  std::uint64_t first_damage = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<Lsn, Lsn>> messages;
  std::vector<Lsn> dangling;
  if (data[0] % 2 == 0) {
    file.assign(data + 1, data + size);
  } else {
    Generated g = generate(data[1]);
    file = std::move(g.bytes);
    messages = std::move(g.messages);
    dangling = std::move(g.dangling);
    first_damage = file.size();
    std::size_t i = 2;
    if (i + 2 <= size) {
      std::uint64_t cut = (std::uint64_t{data[i]} | std::uint64_t{data[i + 1]} << 8) % (file.size() + 1);
      file.resize(static_cast<std::size_t>(cut));
      first_damage = cut;
      i += 2;
    }
    for (; i + 3 <= size; i += 3) {
      std::uint64_t at = std::uint64_t{data[i]} | std::uint64_t{data[i + 1]} << 8;
      if (file.empty() || data[i + 2] == 0) continue;
      at %= file.size();
      file[static_cast<std::size_t>(at)] ^= data[i + 2];
      first_damage = std::min(first_damage, at);
    }
  }
  auto& dir = db();
  dir.write_db(file);
  const auto& config = dir.config();
  auto scanned = vosk::scan_segment_headers(0, config);
  if (!scanned) {
    if (scanned.error() != vosk::Error::corruption()) std::abort();
    return 0;
  }
  const Lsn proven = vosk::proven_stable_lsn(std::nullopt, *scanned);
  auto end = vosk::clean_tail_tears(scanned->max_header_stable_lsn, scanned->ordering, config, proven);
  if (!end) {
    if (end.error() != vosk::Error::corruption()) std::abort();
    return 0;
  }
  if (*end < -1) std::abort();

  vosk::LogIter it = vosk::segment_iter_from(0, scanned->ordering, *end, config, proven);
  Lsn last = -1;
  while (auto item = it.next()) {
    if (item->lsn <= last || item->lsn > *end) std::abort();
    if (item->ptr.lid() + item->size > file.size()) std::abort();
    if (item->dangling && item->lsn > proven) std::abort();
    last = item->lsn;
  }
  if (it.stop.kind == vosk::LogIter::Stop::Kind::Failed && it.stop.error->is_io()) std::abort();

  // Nothing of the tail before the first damaged byte is lost. The tail starts at the segment
  // of the largest stable lsn that a header recorded (what lies below it was stable and is not
  // checked again), and the check holds while the damage made no header of its own. A blob
  // pointer without its file above what the headers prove ends the log like damage.
  const bool own_headers = std::all_of(scanned->ordering.begin(), scanned->ordering.end(), [&](const auto& e) {
    return e.first == static_cast<Lsn>(e.second);
  });
  for (Lsn d : dangling) {
    if (d > proven) first_damage = std::min(first_damage, static_cast<std::uint64_t>(d));
  }
  const Lsn stable = scanned->max_header_stable_lsn;
  const Lsn lowest = std::max<Lsn>(0, stable - stable % static_cast<Lsn>(kSeg));
  for (const auto& [lsn, msg_end] : messages) {
    if (!own_headers || lsn < lowest) continue;
    if (static_cast<std::uint64_t>(msg_end) <= first_damage && *end < msg_end - 1) std::abort();
  }
  return 0;
}
