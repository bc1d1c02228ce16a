// Recovery: what an open makes of the files it finds. The whole decision is taken first,
// reading only (the plan); then the files are made to agree with it (the carry-out). A plan
// that is refused leaves every file as it was.
//
// The plan uses the pieces in this order:
//   1. the segment headers (scan_segment_headers, iterator.h), scanned from the segment of
//      the snapshot's stable lsn, and what they and the snapshot prove durable;
//   2. the headers that are not valid over intact messages, judged by the tear rule;
//   3. clean_tail_tears: the newest run of contiguous segments (lsns one segment apart,
//      starting at the segment of the largest recorded stable lsn) is walked message by
//      message; the walk stops at the first message that is torn, corrupt, or past a
//      missing segment, and the lsn of the last byte before it is the end of the usable
//      log (-1 when no segment of that run could be loaded). Where the walk stopped is
//      judged by the tear rule;
//   4. plan_recovery: the log bounded by that end is applied to the snapshot (everything
//      that walk reads lies below the end, so nothing it meets may be damaged), and where
//      the log ends and where writing goes on is decided, with what the cut drops.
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
// every position) names the segment whose log the bytes hold. One at or below `proven`
// means that log is lost, and the open is refused as Corruption (so is a second segment
// claiming an lsn that another one holds). Above `proven` the segment is part of the log at
// that lsn like any other: the walks stop where it begins, as at damage of its first
// bytes, so the tear rule cuts the log before it and the cut drops it whole (it is counted,
// and zeroed, never left for start-up to take for a free segment). Zero headers that
// crashes leave hide nothing proven: a torn segment is zeroed only above the end of the log
// that its open found, and behind a freed segment's header made durable first; start-up
// wipes only segments older than the snapshot it has just written, the same way; and a
// segment never written whole never became durable.
//
// A clean close proves its log: the release of the page cache writes the snapshot of the
// whole log it flushed (prove_clean_close), so `proven` covers every write the session
// acknowledged, and damage anywhere in a cleanly closed database is refused, never cut. A
// database left by a crash has only what its headers and last snapshot prove.
//
// A blob pointer whose blob file does not exist is no damage where its message lies at or
// below `proven`: the blob of a fragment that a later write replaced is removed once that
// write is durable. Such a pointer is yielded marked `dangling`, and the open is refused
// only when the page's recovered state still names it. Above `proven` it ends the walk.
//
// Errors: a failed read or write is Io as the system reported it; everything the plan
// refuses is Corruption (without a location, or the blob's), logged at error level. Logs
// with target `vosk::pagecache::snapshot` (the tail walk `vosk::pagecache::iterator`, the
// blob cleanup `vosk::pagecache::blob_io`).
//
// Threads: everything here runs on the thread that opens the database, before anything
// else touches the log (the header scan uses the io pool), except prove_clean_close, which
// runs on the thread that releases the page cache, once nothing else uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/src/pagecache/snapshot.h"

namespace vosk {

// What the files prove durable (see the tear rule): the largest of the snapshot's stable lsn
// - 1 and the stable lsns of the kept headers; -1 when nothing proves anything.
Lsn proven_stable_lsn(std::optional<Lsn> snapshot_stable_lsn, const ScannedHeaders& scanned);

// Corruption when a damaged header's segment cannot be placed in the log after `proven`:
// its lsn lies at or below `proven`, or another segment (intact or damaged) holds that lsn.
Result<void> check_damaged_headers(const ScannedHeaders& scanned, Lsn proven);

// The segments of the log: the kept headers' and those whose header is not valid, at the
// lsn that their first intact message names (checked by check_damaged_headers). Such a
// segment is part of the log like any other: the walks meet it in lsn order and stop there
// as at damage of its first bytes (LogIter::damaged), a cut before it drops it whole, and it
// is never taken for a free segment.
struct DamagedOrdering {
  Ordering ordering;
  std::set<Lsn> damaged;
};
DamagedOrdering with_damaged(const ScannedHeaders& scanned);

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
                             Lsn proven = -1, const std::set<Lsn>& damaged = {});

// What recovery does to the files, decided (and every read it needs done) before any of it
// is done.
struct RecoveryPlan {
  // The snapshot as the log advanced it.
  Snapshot snapshot;
  // The stable lsn advanced: a new snapshot file is written.
  bool write_snapshot = false;
  // The rest of the segment in which the log ends: zero_len bytes from zero_from are zeroed
  // (all of them but the segment's last byte).
  std::optional<LogOffset> zero_from;
  std::uint64_t zero_len = 0;
  // The segments after the end (lsn, offset), in lsn order: each is given a freed-segment
  // header, synced, and then zeroed (carry_out_recovery).
  std::vector<std::pair<Lsn, LogOffset>> torn_segments;
  // The blob lsns of the fragments that the new snapshot is the first to name: their files
  // (and the blobs folder) are synced before the snapshot is written.
  std::vector<Lsn> vouched_blobs;
  // The blob files named at or above the stable lsn (at or above 0 when no log is left).
  std::vector<std::filesystem::path> stale_blobs;
  // What cutting the tail drops, summed over the rest of the last segment and every torn
  // segment (torn_segments.size() whole segments, stale_blobs.size() blob files): the bytes
  // that are not zero, and the messages of each segment's own use after the end that still
  // pass their checks.
  std::uint64_t dropped_bytes = 0;
  std::uint64_t dropped_messages = 0;
  // The log ends at the stable lsn of the snapshot read at start: no byte of the log that
  // the files prove is dropped. When the cut then drops no intact message, segment or blob
  // file, what is zeroed is only bytes above the proven end that hold no message (bit rot
  // in the zeroed rest of a cleanly closed log's segment, or the torn first message of a
  // later session), and the warning says so instead of naming a torn tail.
  bool ends_at_snapshot = false;
};

// Applies every page message of `iter` (the walk of segment_iter_from) after the snapshot's
// stable lsn and decides where the log ends and where writing continues. Reads only. Errors:
// a failed read (Io); Corruption for damage the walk meets (it reads only below the end of
// the log), a page whose recovered state names a missing blob, a stable lsn that would go
// backwards, a segment below the stable lsn that failed to load, and a result that
// check_recovered refuses.
Result<RecoveryPlan> plan_recovery(LogIter iter, Snapshot snapshot, const RunningConfig& config);

// The whole decision of recovery on the files as they are, reading only: the segment
// headers scanned from the segment of the snapshot's stable lsn, what they and the snapshot
// prove durable, the damaged headers and the tail judged by the tear rule (above),
// then plan_recovery over the walk bounded by the end found. The snapshot is the one read
// (and checked) at start.
Result<RecoveryPlan> plan_from_files(Snapshot snapshot, const RunningConfig& config);

// Makes the files agree with the plan: the rest of the last segment zeroed and synced; when
// the stable lsn advanced, `db`, the blob files the snapshot is the first to name and the
// blobs folder synced, then the new snapshot written; the torn segments given the freed
// segment's header, synced, then zeroed and synced (no syncs for a temporary database); the
// stale blobs removed. A cut that drops anything is logged at warn level first: "the log now
// ends at lsn ...: cutting a torn tail of ..." with everything it drops, or, when the log
// ends at the snapshot's stable lsn and only stray bytes without an intact message lie
// after it, "the log ends at lsn ... as its snapshot records: zeroing N bytes after it that
// hold no intact message".
Result<void> carry_out_recovery(const RecoveryPlan& plan, const RunningConfig& config, bool announce = true);

// Makes a clean close prove what it flushed: called once the log of a closing database is
// written and synced up to `end` (the lsn after its last byte), it makes the plan of an open
// on the files as they are and carries it out, which writes the snapshot whose stable lsn
// covers every write the session acknowledged (with the blobs it names synced first) and
// zeroes the rest of the last segment. From then on the files prove that log durable, so
// damage anywhere in it is refused, never cut. A plan that ends below `end` or would drop
// an intact message or a segment writes nothing and is Corruption (the log is then left to
// the next open's tear rule, as after a crash).
Result<void> prove_clean_close(const RunningConfig& config, Lsn end);


// The blob files named with an lsn at or above `stable_lsn`; unparsable names are kept with
// a warning.
Result<std::vector<std::filesystem::path>> stale_blob_files(const Config& config, Lsn stable_lsn);

// Checks that a snapshot can be loaded: every fragment lies at a position of its segment
// that agrees with its lsn, below the stable lsn, the fragments of one segment share its
// base lsn, the active segment and the stable lsn agree, and no page id below the highest
// is left without a state. With `file_len`, also that every fragment lies in a segment of
// a `db` file of that many bytes (true only once the log was applied: segments that the
// log has since freed may be gone). Corruption otherwise, so that a damaged snapshot never
// reaches the invariants of the segment accountant and the io buffers.
Result<void> check_recovered(const Snapshot& snapshot, std::uint64_t segment_size,
                             std::optional<std::uint64_t> file_len);


// Reads the catalogue (META_PID) and the counter (COUNTER_PID) of `snapshot` from the log.
// Errors: a failed read; Corruption for a system page that is not one whole fragment of its
// own kind, or whose fragment fails its checks.
Result<SystemPages> read_system_pages(const RunningConfig& config, const Snapshot& snapshot);

// A database whose `db` is missing while a snapshot file is present has lost its log:
// Corruption. Checked before `db` is created, so that the refused open creates no file.
Result<void> check_log_present(const Config& config);

}  // namespace vosk
