// Walking the log at start-up: which segments hold the log after the last snapshot, where
// that log ends, and the messages it holds, in log order.
//
// Recovery uses the pieces in this order:
//   1. scan_segment_headers: every segment's header is read in parallel on the io thread
//      pool; the headers that are intact and not older than the snapshot give the Ordering
//      (segment base lsn -> segment offset), the largest stable lsn any of them recorded, and
//      the segments whose header is not valid while a message in them still names them.
//   2. clean_tail_tears: the newest run of contiguous segments (lsns one segment apart,
//      starting at the segment of that stable lsn) is walked message by message; the walk
//      stops at the first message that is torn, corrupt, or past a missing segment, and the
//      lsn of the last byte before it is the end of the usable log (-1 when no segment of
//      that run could be loaded). Where the walk stopped is judged by the tear rule below.
//   3. segment_iter_from: the LogIter that applies the log to the snapshot, bounded by that
//      end. Everything it reads lies below the end, so nothing it meets may be damaged.
//
// The tear rule. A crash can only leave bytes damaged that were never durable: every log
// window is written, synced and only then counted stable, the stable lsn only grows over a
// contiguous prefix of such windows, and each segment header records the stable lsn of the
// moment its segment was started (and is itself written only with its segment's first
// window). So the files prove durable every lsn up to
//     proven = max(the snapshot's stable lsn - 1, the largest stable lsn an intact header
//                  records),
// and a stop is a tear only when the first lsn the walk needed and could not consume lies
// above `proven`: a damaged message, a blob whose file is missing, short or fails its
// check, a torn batch, or a missing next segment (whose base lsn is what is needed; the
// padding after a Cap or in the red zone is not). At or below `proven` the same stop is
// Corruption, and the open writes nothing. No acknowledged write is cut by this: a write is
// acknowledged only once the stable lsn covers it, so every acknowledged message lies at or
// below the true stable lsn of the moment of the crash, and the walk, which goes on through
// every intact message, stops before it only on damage; damage at or below `proven` is
// refused, and damage above it lies in bytes that no flush had yet reported durable unless
// the storage broke bytes it had reported durable, which the files cannot show.
//
// Segments below the tail hold only lsns at or below `proven` (the tail starts at the
// segment of the largest recorded stable lsn), and a gap among them is a segment freed
// since: a freed segment's header is wiped (overwritten with a header that names no
// segment) before its offset is used again (segment.h), so a segment is found under a
// header only with its own bytes. A header that is not valid is one that no writer left
// over a live segment: zeroed or damaged. Behind it the first intact message (searched at
// every position) names the segment whose log the bytes hold; one at or below `proven`
// means that log is lost, and the open is refused as Corruption. Zero headers that crashes
// leave hide nothing proven: a torn segment is zeroed only above the end of the log that
// its open found, start-up wipes (and engines before it zeroed) only segments older than
// the snapshot it has just written, and a segment never written whole never became
// durable.
//
// A blob pointer whose blob file does not exist is no damage where its message lies at or
// below `proven`: the blob of a fragment that a later write replaced is removed once that
// write is durable. Such a pointer is yielded marked `dangling`, and the open is refused
// only when the page's recovered state still names it. Above `proven` it ends the walk.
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

// What the files prove durable (see the tear rule): the largest of the snapshot's stable lsn
// - 1 and the stable lsns of the kept headers; -1 when nothing proves anything.
Lsn proven_stable_lsn(std::optional<Lsn> snapshot_stable_lsn, const ScannedHeaders& scanned);

// Corruption when a damaged header's segment lies at or below `proven`.
Result<void> check_damaged_headers(const ScannedHeaders& scanned, Lsn proven);

struct ContiguousSegments {
  Ordering tail;
  // The first lsn that the run expected and did not find.
  std::optional<Lsn> missing;
};

// The entries of `ordering` from `lowest` on whose lsns follow each other by segment_size.
ContiguousSegments contiguous_segments(const Ordering& ordering, Lsn lowest, std::uint64_t segment_size);

// The lsn of the last byte of the last complete message in the newest contiguous run of
// segments, or -1. `ordering` is left as it is. The walk's stop is judged by the tear rule
// against `proven`: Corruption when it lies at or below; a failed read is returned as it is.
Result<Lsn> clean_tail_tears(Lsn max_header_stable_lsn, const Ordering& ordering, const RunningConfig& config,
                             Lsn proven = -1);

class LogIter;

// The iterator over the segments of `ordering` with lsn >= base_lsn, bounded by max_lsn =
// end; blob pointers without their file at or below `proven` are yielded as dangling.
LogIter segment_iter_from(Lsn base_lsn, const Ordering& ordering, Lsn end, const RunningConfig& config,
                          Lsn proven = -1);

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

  LogIter(RunningConfig config, Ordering segments, std::optional<Lsn> max_lsn, Lsn proven = -1)
      : config(std::move(config)), segments(std::move(segments)), max_lsn(max_lsn), proven(proven) {}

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
