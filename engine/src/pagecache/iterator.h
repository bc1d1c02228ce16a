// Walking the log at start-up: which segments hold the log after the last snapshot, where
// that log ends, and the messages it holds, in log order.
//
// Recovery uses the pieces in this order:
//   1. scan_segment_headers: every segment's header is read in parallel on the io thread
//      pool; the headers that are intact and not older than the snapshot give the Ordering
//      (segment base lsn -> segment offset) and the largest stable lsn any header recorded.
//      A header whose segment would hold lsns past the largest Lsn is not kept either.
//   2. clean_tail_tears: the newest run of contiguous segments (lsns one segment apart,
//      starting at the segment of that stable lsn) is walked message by message; the walk
//      stops at the first message that is torn, corrupt, or past a missing segment, and the
//      lsn of the last byte before it is the end of the usable log (-1 when no segment of
//      that run could be loaded).
//   3. segment_iter_from: the LogIter that applies the log to the snapshot, bounded by that
//      end, skipping to the next segment when a message is corrupt.
//
// A LogIter yields one LogItem per page message (inline or blob pointer); cancelled
// reservations, caps, batch manifests and blob pointers whose file is gone are stepped over.
// Anything the walk cannot read (a read error, a checksum error, a tear, a torn batch) only
// ends it: where a LogIter stopped is what marks the end of the log. After it ended,
// `cur_lsn` is the lsn of the first message it did not consume, `segments` holds the segment
// it failed to load and every one after it, and `segment_base` the segment it stopped in, if
// it was still loaded. Broken invariants of the callers panic.
//
// Each segment is read whole, once (segment_size bytes, fewer where the file ends), and its
// messages are decoded from that buffer; one buffer serves the segments of a walk in turn.
//
// Threads: the header scan runs one job per segment on the io pool (the jobs share the `db`
// handle and only read); everything else runs on the calling thread. A LogIter belongs to
// one thread. Logs with target `vosk::pagecache::iterator`.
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

  friend bool operator==(const LogItem&, const LogItem&) = default;
  // (Replace, 5, 20, Inline(20), 11)
  std::string debug() const;
};

struct ScannedHeaders {
  Ordering ordering;
  Lsn max_header_stable_lsn = 0;
};

// Reads every segment header of `db` on the io pool. A segment counts when the file holds at
// least its 20 header bytes; it is kept when its header is intact and its lsn >= min_lsn.
// The only error is an Io error of reading the file's length. Two intact headers with the
// same lsn at different offsets panic: one of them should have been zeroed by an earlier
// recovery.
Result<ScannedHeaders> scan_segment_headers(Lsn min_lsn, const RunningConfig& config);

struct ContiguousSegments {
  Ordering tail;
  // The first lsn that the run expected and did not find.
  std::optional<Lsn> missing;
};

// The entries of `ordering` from `lowest` on whose lsns follow each other by segment_size.
ContiguousSegments contiguous_segments(const Ordering& ordering, Lsn lowest, std::uint64_t segment_size);

// The lsn of the last byte of the last complete message in the newest contiguous run of
// segments, or -1. `ordering` is left as it is.
Lsn clean_tail_tears(Lsn max_header_stable_lsn, const Ordering& ordering, const RunningConfig& config);

class LogIter;

// The iterator over the segments of `ordering` with lsn >= base_lsn, bounded by max_lsn =
// end, that goes on with the next segment after a corrupt message.
LogIter segment_iter_from(Lsn base_lsn, const Ordering& ordering, Lsn end, const RunningConfig& config);

class LogIter {
 public:
  struct LoadedSegment {
    std::vector<std::uint8_t> bytes;  // as many as the file held, at most segment_size
    LogOffset offset = 0;             // where the segment starts in `db`
  };

  LogIter(RunningConfig config, Ordering segments, std::optional<Lsn> max_lsn, bool skip_rest_on_corruption)
      : config(std::move(config)),
        segments(std::move(segments)),
        max_lsn(max_lsn),
        skip_rest_on_corruption(skip_rest_on_corruption) {}

  // The next page message, or nothing when the iteration ended.
  std::optional<LogItem> next();

  // Loads the lowest segment of `segments` (removed from it only on success) and sets
  // cur_lsn to its first message. Errors: no segment left, a segment above max_lsn, a
  // segment whose header is not where `segments` says ("encountered torn segment"), a
  // misaligned offset or lsn (Corruption), and read errors.
  Result<void> read_segment();

  RunningConfig config;
  Ordering segments;
  std::optional<LoadedSegment> segment_base;
  std::optional<Lsn> max_lsn;
  std::optional<Lsn> cur_lsn;
  // What a corrupt message does: false ends the iteration there, true goes on with the
  // next segment.
  bool skip_rest_on_corruption = false;

 private:
  // Unloads segment_base, keeping its buffer for the next segment.
  void drop_segment();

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
