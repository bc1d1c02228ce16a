// Scans the segment headers of an arbitrary `db` file on the io pool: the scan keeps
// exactly the headers that are intact, not older than the minimum and whose segment's lsns
// fit, with the largest stable lsn among them; it fails only with Corruption, and exactly
// for two intact headers of one lsn (a freed segment's excepted) or a kept header whose lsn
// is no segment boundary; every segment it reports for a header that is not valid has one.
//
// Input: [minimum lsn selector] [file bytes...], segments of 256 bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <span>

#include "engine/src/pagecache/iterator.h"
#include "engine/tests/support/log_bytes.h"

namespace {

constexpr std::uint64_t kSeg = 256;

vosk::testing::TempDbDir& db() {
  static vosk::testing::TempDbDir dir(kSeg, "vosk-scan-fuzz");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const vosk::Lsn min_lsn = static_cast<vosk::Lsn>(data[0] % 4) * static_cast<vosk::Lsn>(kSeg);
  auto file = std::span<const std::uint8_t>(data + 1, size - 1);

  vosk::Ordering want;
  vosk::Lsn want_stable = min_lsn;
  vosk::Lsn want_proven = -1;
  std::set<vosk::Lsn> intact;
  bool corrupt = false;
  for (std::uint64_t off = 0; off + vosk::SEG_HEADER_LEN <= file.size(); off += kSeg) {
    auto h = vosk::SegmentHeader::decode(file.subspan(off).first<vosk::SEG_HEADER_LEN>());
    if (!h.ok || h.lsn == vosk::FREED_SEGMENT_LSN) continue;
    corrupt = corrupt || !intact.insert(h.lsn).second;
    if (h.lsn < min_lsn || h.lsn > std::numeric_limits<vosk::Lsn>::max() - static_cast<vosk::Lsn>(kSeg)) continue;
    corrupt = corrupt || h.lsn % static_cast<vosk::Lsn>(kSeg) != 0;
    want[h.lsn] = off;
    want_stable = std::max(want_stable, h.max_stable_lsn);
    want_proven = std::max(want_proven, h.max_stable_lsn);
  }

  auto& dir = db();
  dir.write_db(vosk::testing::ByteVec(file.begin(), file.end()));
  auto scanned = vosk::scan_segment_headers(min_lsn, dir.config());
  if (corrupt) {
    if (scanned || scanned.error() != vosk::Error::corruption()) std::abort();
    return 0;
  }
  if (!scanned) std::abort();
  if (scanned->ordering != want || scanned->max_header_stable_lsn != want_stable ||
      scanned->header_proven != want_proven) {
    std::abort();
  }
  for (const vosk::DamagedHeader& d : scanned->damaged) {
    if (d.offset % kSeg != 0 || d.offset + vosk::SEG_HEADER_LEN > file.size() || d.lsn < min_lsn) std::abort();
    if (vosk::SegmentHeader::decode(file.subspan(d.offset).first<vosk::SEG_HEADER_LEN>()).ok) std::abort();
  }
  return 0;
}
