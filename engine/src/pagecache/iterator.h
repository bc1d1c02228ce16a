// Walking the log at start-up: which segments hold the log after the last snapshot, and the
// messages they hold, in log order.
//
//   - scan_segment_headers: every segment's header is read in parallel on the io thread
//     pool; the headers that are intact and not older than the snapshot give the Ordering
//     (segment base lsn -> segment offset), the largest stable lsn any of them recorded, and
//     the segments whose header is not valid while a message in them still names them.
//   - LogIter: the walk over the segments it is given, message by message, bounded by
//     max_lsn; it says where it stopped and why. What a stop means (the end of the log, a
//     tear, or damage to refuse) is recovery's decision (recovery.h).
//   - segment_iter_from: the LogIter that applies the log to the snapshot.
//
// A LogIter yields one LogItem per page message (inline or blob pointer); cancelled
// reservations, caps and reached batch manifests are stepped over. After it ended,
// `cur_lsn` is the lsn of the first message it did not consume, `stop` says why it ended,
// `segments` holds the segment it failed to load and every one after it, and
// `segment_base` the segment it stopped in, if it was still loaded. Broken invariants of
// the callers panic.
//
// Each segment is read whole, once (segment_size bytes, fewer where the file ends), and its
// messages are decoded from that buffer; one buffer serves the segments of a walk in turn.
//
// Threads: the header scan runs one job per segment on the io pool, queued together so that
// the workers are woken once (the jobs share the `db` handle and only read); everything else
// runs on the calling thread. A LogIter belongs to one thread. Logs with target
// `vosk::pagecache::iterator`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/disk_pointer.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/log_read.h"

namespace vosk {

// Segment base lsn -> start offset of that segment in `db`, ascending by lsn.
using Ordering = std::map<Lsn, LogOffset>;

// {0: 0, 512: 1024}
std::string ordering_debug(const Ordering& ordering);
// An optional lsn as Some(N) or None.
std::string optional_debug(const std::optional<Lsn>& v);

// One page message of the log: its role, page, lsn, where it lies (Inline(offset of the
// message) or Blob(offset of the message, blob lsn)) and its length in the log.
struct LogItem {
  LogKind kind = LogKind::Skip;
  PageId pid = 0;
  Lsn lsn = 0;
  DiskPointer ptr = DiskPointer::new_inline(0);
  std::uint64_t size = 0;
  // A blob pointer whose blob file does not exist (at or below the walk's `proven`).
  bool dangling = false;

  friend bool operator==(const LogItem&, const LogItem&) = default;
  // (Replace, 5, 20, Inline(20), 11)
  std::string debug() const;
};

// A segment whose header is not valid (zero or damaged) over an intact message: the lsn of
// the segment that the first such message names.
struct DamagedHeader {
  LogOffset offset = 0;
  Lsn lsn = 0;
  friend bool operator==(const DamagedHeader&, const DamagedHeader&) = default;
};

struct ScannedHeaders {
  Ordering ordering;
  // The largest stable lsn that a kept header records, but at least min_lsn.
  Lsn max_header_stable_lsn = 0;
  // The largest stable lsn that a kept header records; -1 when no header was kept.
  Lsn header_proven = -1;
  // Damaged headers whose first message names a segment at or above min_lsn.
  std::vector<DamagedHeader> damaged;
};

// Reads every segment header of `db` on the io pool. A segment counts when the file holds at
// least its 20 header bytes; it is kept when its header is intact and its lsn >= min_lsn.
// Errors: the first failed read (Io, as the system reported it); Corruption for two intact
// headers with the same lsn, kept or older than the minimum (an lsn is given to one segment
// only and a freed segment's header is wiped: one of them was copied), and for a kept
// header whose lsn is no segment boundary, which no writer makes.
Result<ScannedHeaders> scan_segment_headers(Lsn min_lsn, const RunningConfig& config);

class LogIter;

// The iterator over the segments of `ordering` with lsn >= base_lsn, bounded by max_lsn =
// end; blob pointers without their file at or below `proven` are yielded as dangling, and
// the segments of `damaged` end the walk as Damaged.
LogIter segment_iter_from(Lsn base_lsn, const Ordering& ordering, Lsn end, const RunningConfig& config,
                          Lsn proven = -1, const std::set<Lsn>& damaged = {});

class LogIter {
 public:
  struct LoadedSegment {
    std::vector<std::uint8_t> bytes;  // as many as the file held, at most segment_size
    LogOffset offset = 0;             // where the segment starts in `db`
  };

  // Why a walk ended.
  struct Stop {
    enum class Kind : std::uint8_t {
      Running,   // next() has not ended yet
      Segments,  // no further segment to load: none is left, or the next lies above max_lsn
      Bound,     // cur_lsn passed max_lsn
      Damaged,   // what lies at `needed` fails its checks: a message, its blob, a torn batch
      Failed,    // a read failed, or a segment is not what `segments` says: `error`
    };
    Kind kind = Kind::Running;
    // The first lsn the log would go on with that the walk did not consume: the message at
    // cur_lsn, or for Segments the base lsn of the segment that would follow (none when no
    // segment was ever loaded).
    std::optional<Lsn> needed;
    std::optional<Error> error;
  };

  LogIter(RunningConfig config, Ordering segments, std::optional<Lsn> max_lsn, Lsn proven = -1,
          std::set<Lsn> damaged = {})
      : config(std::move(config)),
        segments(std::move(segments)),
        max_lsn(max_lsn),
        proven(proven),
        damaged(std::move(damaged)) {}

  // The next page message, or nothing when the iteration ended (then `stop` says why).
  std::optional<LogItem> next();

  // Loads the lowest segment of `segments` (removed from it only on success) and sets
  // cur_lsn to its first message. Errors: no segment left and a segment above max_lsn (Io of
  // kind Other), a segment whose header is not where `segments` says and a misaligned offset
  // or lsn (Corruption), and read errors.
  Result<void> read_segment();

  RunningConfig config;
  Ordering segments;
  std::optional<LoadedSegment> segment_base;
  std::optional<Lsn> max_lsn;
  std::optional<Lsn> cur_lsn;
  // Blob pointers without their file at or below this lsn are yielded as dangling; above
  // it one is damage that ends the walk.
  Lsn proven = -1;
  // The lsns of the entries of `segments` whose header is not valid (an intact message
  // behind it names the segment): the walk ends there as Damaged at the segment's base lsn,
  // without loading it.
  std::set<Lsn> damaged;
  Stop stop;

 private:
  // Unloads segment_base, keeping its buffer for the next segment.
  void drop_segment();
  // Ends the walk: records why and returns nothing.
  std::optional<LogItem> end(Stop::Kind kind, std::optional<Lsn> needed, std::optional<Error> error = std::nullopt);

  std::vector<std::uint8_t> spare_;
};

}  // namespace vosk

template <>
struct fmt::formatter<vosk::LogItem> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(const vosk::LogItem& item, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", item.debug());
  }
};
