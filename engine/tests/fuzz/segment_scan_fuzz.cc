// Scans the segment headers of an arbitrary `db` file on the io pool: the scan never fails
// on the file's bytes, and keeps exactly the headers that are intact, not older than the
// minimum and whose segment's lsns fit, with the largest stable lsn among them.
//
// Input: [minimum lsn selector] [file bytes...], segments of 256 bytes. Files with two
// intact headers of the same lsn are skipped: that state ends the process by design.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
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
  for (std::uint64_t off = 0; off + vosk::SEG_HEADER_LEN <= file.size(); off += kSeg) {
    auto h = vosk::SegmentHeader::decode(file.subspan(off).first<vosk::SEG_HEADER_LEN>());
    if (!h.ok || h.lsn < min_lsn || h.lsn > std::numeric_limits<vosk::Lsn>::max() - static_cast<vosk::Lsn>(kSeg)) {
      continue;
    }
    if (want.contains(h.lsn)) return 0;
    want[h.lsn] = off;
    want_stable = std::max(want_stable, h.max_stable_lsn);
  }

  auto& dir = db();
  dir.write_db(vosk::testing::ByteVec(file.begin(), file.end()));
  auto scanned = vosk::scan_segment_headers(min_lsn, dir.config());
  if (!scanned) std::abort();
  if (scanned->ordering != want || scanned->max_header_stable_lsn != want_stable) std::abort();
  return 0;
}
