/*
 * Decides, and then carries out, what opening a database does to its log, snapshot and blob files.
 * plan_from_files scans the segment headers and works out the proven stable lsn. It places the
 * damaged headers, finds the end of the usable log with clean_tail_tears, and hands a walk bounded
 * by that end to plan_recovery, which replays it into the snapshot and fills a RecoveryPlan
 * without writing anything. carry_out_recovery then applies the plan in a fixed order: it zeroes
 * the rest of the last segment, syncs and writes the new snapshot, frees and zeroes torn segments,
 * and removes stale blob files. prove_clean_close runs the same plan and carry-out on a closing
 * database and refuses any plan that would lose what it flushed.
 */
#include "engine/src/pagecache/recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/fragment.h"
#include "engine/src/pagecache/log_read.h"

namespace vosk {
namespace {

// Log targets: the tail walk and damaged-header checks use the iterator target, blob listing and
// removal the blob target, the system-page and log-presence checks the cache target, and the rest
// the snapshot target.
constexpr std::string_view kTarget = "vosk::pagecache::snapshot";
constexpr std::string_view kIterTarget = "vosk::pagecache::iterator";
constexpr std::string_view kBlobTarget = "vosk::pagecache::blob_io";
constexpr std::string_view kCacheTarget = "vosk::pagecache";

// Treats the error code's value as an errno and maps it like a failed system call, so filesystem
// errors reach callers as Io.
Error io_of(const std::error_code& ec) { return io_error_from_errno(ec.value()); }

}  // namespace

// The snapshot's stable lsn is exclusive, so it proves lsns up to one below it; a stable lsn of 0
// proves nothing and is skipped. Example: header_proven 700 and snapshot stable 1000 give max(700,
// 999) = 999; with no snapshot the headers alone decide.
Lsn proven_stable_lsn(std::optional<Lsn> snapshot_stable_lsn, const ScannedHeaders& scanned) {
  Lsn proven = scanned.header_proven;
  if (snapshot_stable_lsn && *snapshot_stable_lsn > 0) proven = std::max(proven, *snapshot_stable_lsn - 1);
  return proven;
}

Result<void> check_damaged_headers(const ScannedHeaders& scanned, Lsn proven) {
  for (const DamagedHeader& d : scanned.damaged) {
    // A damaged segment at or below the proven lsn held log the files call durable, so it cannot
    // be cut as a tear.
    if (d.lsn <= proven) {
      VOSK_LOG(Error, kIterTarget,
               "the header of the segment at lid {} is damaged, and its messages of lsn {} lie below the stable lsn "
               "{}",
               d.offset, d.lsn, proven);
      return unexpected(Error::corruption());
    }
    // One lsn belongs to one segment: a second one that claims it cannot be placed in the log.
    const bool taken = scanned.ordering.contains(d.lsn) ||
                       std::count_if(scanned.damaged.begin(), scanned.damaged.end(),
                                     [&](const DamagedHeader& o) { return o.lsn == d.lsn; }) > 1;
    // count_if also counts d itself, hence the > 1; a duplicate of either kind refuses the open
    // here, before with_damaged merges the two sets.
    if (taken) {
      VOSK_LOG(Error, kIterTarget,
               "the header of the segment at lid {} is damaged, and its messages name lsn {}, which another segment "
               "holds",
               d.offset, d.lsn);
      return unexpected(Error::corruption());
    }
  }
  return {};
}

// Copies the intact ordering, adds each damaged header at the lsn its messages name, and records
// those lsns so the walk stops at them. plan_from_files calls check_damaged_headers first, so no
// lsn reaching this merge is held twice.
DamagedOrdering with_damaged(const ScannedHeaders& scanned) {
  DamagedOrdering out{scanned.ordering, {}};
  for (const DamagedHeader& d : scanned.damaged) {
    out.ordering.emplace(d.lsn, d.offset);
    out.damaged.insert(d.lsn);
  }
  return out;
}

// Starts at the first entry at or after lowest and requires each lsn to equal the expected one,
// which grows by segment_size. Example: size 4096, lowest 8192, entries 8192, 12288, 20480 give a
// tail of the first two and missing 16384. If the first entry were 12288, the tail is empty and
// missing is 8192; a run that reaches the end leaves missing empty.
ContiguousSegments contiguous_segments(const Ordering& ordering, Lsn lowest, std::uint64_t segment_size) {
  ContiguousSegments out;
  Lsn expected = lowest;
  for (auto it = ordering.lower_bound(lowest); it != ordering.end(); ++it) {
    if (it->first != expected) {
      VOSK_LOG(Debug, kIterTarget, "failed to find expected segment at lsn {}, tear detected", expected);
      out.missing = expected;
      break;
    }
    out.tail.insert(*it);
    // No segment can follow one whose successor's lsn does not fit an Lsn.
    if (__builtin_add_overflow(expected, static_cast<Lsn>(segment_size), &expected)) break;
  }
  return out;
}

Result<Lsn> clean_tail_tears(Lsn max_header_stable_lsn, const Ordering& ordering, const RunningConfig& config,
                             Lsn proven, const std::set<Lsn>& damaged) {
  const auto segment_size = static_cast<Lsn>(config->segment_size);
  // Base of the segment holding the largest recorded stable lsn, clamped at 0. Example: size 4096
  // and 10000 give 8192; -1 gives -1 - (-1) = 0.
  const Lsn lowest = std::max<Lsn>(0, max_header_stable_lsn - max_header_stable_lsn % segment_size);
  auto tail = contiguous_segments(ordering, lowest, config->segment_size);
  VOSK_LOG(Debug, kIterTarget,
           "in clean_tail_tears, found missing item in tail: {} and we'll scan segments {} above lowest lsn {}",
           optional_debug(tail.missing), ordering_debug(tail.tail), lowest);

  // The walk is drained only for the state it leaves: stop says why it ended, and cur_lsn how far
  // intact messages were consumed.
  LogIter iter(config, std::move(tail.tail), tail.missing, proven, damaged);
  while (iter.next()) {
  }
  if (iter.stop.kind == LogIter::Stop::Kind::Failed) return unexpected(std::move(*iter.stop.error));
  // Before any segment of the run was loaded, the log needed the run's first segment.
  const Lsn needed = iter.stop.needed.value_or(lowest);
  // The tear rule: a stop at or below proven would cut durable log, so it is refused instead of
  // being cut.
  if (needed <= proven) {
    VOSK_LOG(Error, kIterTarget,
             "the log cannot be read at lsn {}, below the stable lsn {} that the snapshot or a segment header records",
             needed, proven);
    return unexpected(Error::corruption());
  }
  // cur_lsn is the lsn after the last consumed byte, so the end is one less: a cur_lsn of 9000
  // yields 8999, and no progress yields -1.
  const Lsn end = iter.cur_lsn ? *iter.cur_lsn - 1 : -1;
  VOSK_LOG(Debug, kIterTarget, "filtering out segments after detected tear at (lsn, lid) {}", end);
  return end;
}

Result<std::vector<std::filesystem::path>> stale_blob_files(const Config& config, Lsn stable_lsn) {
  VOSK_LOG(Debug, kBlobTarget, "looking for blobs with an lsn at or above {}", stable_lsn);
  std::error_code ec;
  // A missing or unreadable blobs directory is an Io error, not an empty list.
  std::filesystem::directory_iterator it(config.get_path() / "blobs", ec);
  if (ec) return unexpected(io_of(ec));
  std::vector<std::filesystem::path> doomed;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return unexpected(io_of(ec));
    const std::string name = it->path().filename().string();
    std::int64_t lsn = 0;
    const char* first = name.data();
    const char* last = name.data() + name.size();
    // from_chars rejects a leading '+', so one is skipped by hand. The check below then refuses an
    // empty number, trailing text such as 12.tmp, and a value beyond int64.
    if (first != last && *first == '+') ++first;
    auto [ptr, err] = std::from_chars(first, last, lsn);
    if (err != std::errc() || ptr != last || first == last) {
      VOSK_LOG(Warn, kBlobTarget, "blobs directory contains unparsable path ({:?}): {}", it->path().string(),
               err == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                     : "invalid digit found in string");
      continue;
    }
    // Example: with stable_lsn 5000, a file named 4999 is kept, while 5000 or +5001 is returned
    // for removal.
    if (lsn >= stable_lsn) doomed.push_back(it->path());
  }
  // When a failed increment ends the iteration, the loop exits before its own check, so the error
  // is caught here.
  if (ec) return unexpected(io_of(ec));
  return doomed;
}

namespace {

Result<void> remove_stale_blobs(const std::shared_ptr<FileIo>& io, const std::vector<std::filesystem::path>& doomed) {
  if (doomed.empty()) return {};
  VOSK_LOG(Warn, kBlobTarget, "removing {} blobs that have a higher lsn than our stable log: {:?}", doomed.size(),
           [&] {
             std::string out = "[";
             for (std::size_t i = 0; i < doomed.size(); ++i) out += (i ? ", \"" : "\"") + doomed[i].string() + "\"";
             return out + "]";
           }());
  for (const auto& p : doomed) {
    auto r = remove_path(io, p);
    // A file already gone counts as removed; any other failure returns at once and leaves the
    // later paths in place.
    if (!r && r.error().io_error().raw_os_error() != ENOENT) return r;
  }
  return {};
}

}  // namespace

Result<void> check_recovered(const Snapshot& snapshot, std::uint64_t segment_size,
                             std::optional<std::uint64_t> file_len) {
  const Lsn ss = static_cast<Lsn>(segment_size);
  // Segment base of an lsn: size 4096 and lsn 12388 give 12288.
  const auto base_of = [ss](Lsn lsn) { return lsn - lsn % ss; };
  // Without a stable lsn nothing of the log is reflected, so the snapshot may name no page and no
  // active segment.
  if (!snapshot.stable_lsn) {
    if (snapshot.active_segment || !snapshot.pt.empty()) {
      VOSK_LOG(Error, kTarget, "snapshot without a stable lsn holds pages or an active segment");
      return corruption();
    }
    return {};
  }
  const Lsn stable = *snapshot.stable_lsn;
  if (stable < 0) {
    VOSK_LOG(Error, kTarget, "snapshot has the negative stable lsn {}", stable);
    return corruption();
  }
  if (!log_can_continue_from(stable, segment_size)) {
    VOSK_LOG(Error, kTarget, "snapshot's stable lsn {} leaves the log no room to go on", stable);
    return corruption();
  }
  // Segments the file reaches into, with a partial last one rounded up: 10000 bytes at size 4096
  // make 3. Without a length every index passes.
  const std::uint64_t segments =
      file_len ? (*file_len + segment_size - 1) / segment_size : std::numeric_limits<std::uint64_t>::max();
  // Segment index -> the base lsn that every fragment in it must share.
  std::map<std::uint64_t, Lsn> bases;
  if (snapshot.active_segment) {
    const LogOffset a = *snapshot.active_segment;
    // The active segment must start on a boundary and lie at most one segment past the file's end.
    // Its offset may not exceed the segment base of the stable lsn, as an lsn is never below its
    // offset.
    if (a % segment_size != 0 || a / segment_size > segments ||
        static_cast<std::uint64_t>(base_of(stable)) < a) {
      VOSK_LOG(Error, kTarget, "active segment {} does not agree with stable lsn {} and the file", a, stable);
      return corruption();
    }
    // The active segment fixes the base lsn its fragments must share, and its index is accepted
    // below even past the file's end.
    bases[a / segment_size] = base_of(stable);
  }
  const auto check = [&](PageId pid, Lsn lsn, DiskPointer ptr) -> Result<void> {
    const LogOffset lid = ptr.lid();
    const std::uint64_t index = lid / segment_size;
    // Placed means: lsn below stable; offset inside the segment past the header and equal to lsn
    // modulo the size; lsn not below the offset; segment in the file or active. Example: size
    // 4096, lid 8292 (segment 2, position 100) and lsn 12388 (12388 - 12288 = 100) agree.
    const bool placed = lsn >= 0 && lsn < stable && lid % segment_size >= SEG_HEADER_LEN &&
                        static_cast<Lsn>(lid % segment_size) == lsn % ss && static_cast<std::uint64_t>(lsn) >= lid &&
                        (index < segments || bases.contains(index));
    if (placed) {
      // The first fragment seen in a segment fixes its base. A later one with another base is
      // refused, such as lsn 16484 (base 16384) beside 12388 in the same segment.
      auto [it, inserted] = bases.emplace(index, base_of(lsn));
      if (inserted || it->second == base_of(lsn)) return {};
    }
    VOSK_LOG(Error, kTarget, "snapshot fragment of pid {} at lsn {} {:?} does not lie in the log", pid, lsn, ptr);
    return corruption();
  };
  // Page ids run densely from 0, so a hole in the table is corruption; free pages are checked too,
  // since their pointer still lies in the log.
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& s = snapshot.pt[pid];
    if (s.is_uninitialized()) {
      VOSK_LOG(Error, kTarget, "page id {} below the highest one has no fragment in the log", pid);
      return corruption();
    }
    if (s.is_free()) {
      if (auto r = check(pid, s.free().lsn, s.free().pointer); !r) return r;
      continue;
    }
    const PageState::Present& p = s.present();
    if (auto r = check(pid, p.base.lsn, p.base.pointer); !r) return r;
    for (const SnapshotFragment& f : p.frags) {
      if (auto r = check(pid, f.lsn, f.pointer); !r) return r;
    }
  }
  return {};
}

namespace {

// What zeroing a segment's bytes [pos, zero_end) drops: the bytes that are not zero, and the
// messages of the segment's own use from `pos` on that still pass their checks (after a
// damaged one, the next is searched byte by byte).
struct Leftover {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
};

// Counts the non-zero bytes in [pos, min(zero_end, size)), then scans for intact messages from
// pos. It counts a message only if its segment number matches the one derived from segment_lsn and
// it is no Cap. Any other message makes the scan move on by one byte, so bytes left from another
// segment at this offset are not counted as dropped messages.
Leftover leftover(std::span<const std::uint8_t> segment, LogOffset offset, Lsn segment_lsn, std::uint64_t pos,
                  std::uint64_t zero_end, const RunningConfig& config) {
  Leftover out;
  const std::size_t until = static_cast<std::size_t>(std::min<std::uint64_t>(zero_end, segment.size()));
  // Clamping keeps a segment that is short at the end of the file, and a pos beyond zero_end,
  // inside the span.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(pos, until)); i < until; ++i) {
    out.bytes += segment[i] != 0 ? 1 : 0;
  }
  const SegmentNumber number = SegmentNumber::of(segment_lsn, config->segment_size);
  scan_intact_messages(segment, offset, pos, config, [&](const IntactMessage& m) {
    if (m.header.segment_number != number || m.header.kind == MessageKind::Cap) return ScanNext::NextByte;
    ++out.messages;
    return ScanNext::Behind;
  });
  return out;
}

}  // namespace

Result<RecoveryPlan> plan_recovery(LogIter iter, Snapshot snapshot, const RunningConfig& config) {
  VOSK_LOG(Trace, kTarget, "building on top of old snapshot: {:?}", snapshot);
  const std::optional<Lsn> old_stable = snapshot.stable_lsn;
  const std::uint64_t ss = config->segment_size;
  const Lsn ssl = static_cast<Lsn>(ss);
  // Blob pointers whose file is gone: harmless unless the recovered state still names one.
  std::vector<std::pair<PageId, Lsn>> dangling;

  while (std::optional<LogItem> item = iter.next()) {
    VOSK_LOG(Trace, kTarget, "in plan_recovery looking at item with pid {} lsn {} ptr {}", item->pid, item->lsn,
             item->ptr);
    // Recorded before the stable-lsn skip: a fragment below the snapshot's stable lsn may still be
    // the one its page names, which is checked after the walk.
    if (item->dangling) dangling.emplace_back(item->pid, item->lsn);
    // Messages below the stable lsn are already part of the snapshot's state, so they are not
    // applied again.
    if (snapshot.stable_lsn && item->lsn < *snapshot.stable_lsn) {
      VOSK_LOG(Trace, kTarget, "continuing in plan_recovery, lsn {} ptr {} stable_lsn Some({})", item->lsn,
               item->ptr, *snapshot.stable_lsn);
      continue;
    }
    // The walk is bounded by the end clean_tail_tears found; an item at or past that bound is
    // refused.
    if (iter.max_lsn && item->lsn >= *iter.max_lsn) {
      VOSK_LOG(Error, kTarget, "lsn {} >= iter max_lsn {}", item->lsn, *iter.max_lsn);
      return corruption();
    }
    VOSK_LOG(Trace, kTarget, "trying to deserialize buf for pid {} ptr {} lsn {}", item->pid, item->ptr, item->lsn);
    if (auto r = snapshot.apply(item->kind, item->pid, item->lsn, item->ptr, item->size); !r) {
      return unexpected(std::move(r).error());
    }
  }
  // Everything this walk reads lies at or below the end that the tail check established:
  // whatever stops it before that end is a failed read or damage of durable bytes.
  switch (iter.stop.kind) {
    case LogIter::Stop::Kind::Failed:
      return unexpected(std::move(*iter.stop.error));
    case LogIter::Stop::Kind::Damaged:
      VOSK_LOG(Error, kTarget, "the log is damaged at lsn {}, below its end {}", iter.stop.needed.value_or(-1),
               iter.max_lsn.value_or(-1));
      return corruption();
    // These are the ends the bounded walk may reach; segments it left unloaded are handled below.
    case LogIter::Stop::Kind::Running:
    case LogIter::Stop::Kind::Segments:
    case LogIter::Stop::Kind::Bound:
      break;
  }

  // Where the log ends and where writing goes on. Everything is decided and checked before
  // anything is written: a log or snapshot that does not add up must not cost data.
  RecoveryPlan plan;
  const std::optional<Lsn> cur = iter.cur_lsn;
  // Three outcomes: the snapshot already covers everything read, the database holds no log at all,
  // or the log moved and a new end is computed.
  if (!cur && snapshot.stable_lsn) {
    VOSK_LOG(Trace, kTarget,
             "no recovery progress happened since the last snapshot was generated, returning the previous one");
  } else if (!snapshot.stable_lsn && (!cur || *cur <= 0)) {
    VOSK_LOG(Trace, kTarget, "db is empty, returning default snapshot");
    // An empty database must have the default snapshot; any state it holds has no log behind it.
    if (snapshot != Snapshot{}) {
      VOSK_LOG(Error, kTarget, "expected snapshot to be Snapshot::default");
      return corruption();
    }
  } else {
    const Lsn c = *cur;
    // e is the end's position in its segment. An end inside the segment header is refused, and so
    // is an end on a boundary while the walk still holds a loaded segment.
    const Lsn e = c % ssl;
    if ((e > 0 && e < static_cast<Lsn>(SEG_HEADER_LEN)) || (e == 0 && iter.segment_base)) {
      VOSK_LOG(Error, kTarget, "expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}", e, c);
      return corruption();
    }
    // With e equal to 0 and no loaded segment, neither branch below applies: stable stays at the
    // boundary c, and no segment is active.
    Lsn stable = c;
    std::optional<LogOffset> active;
    // When no further message header fits, writing goes on in the next segment. Size 4096 and c
    // 12282 give e 4090; if 4090 + MAX_MESSAGE_HEADER reaches 4096, stable becomes 12282 - 4090 +
    // 4096 = 12288, with no active segment.
    if (e + static_cast<Lsn>(MAX_MESSAGE_HEADER) >= ssl) {
      stable = c - e + ssl;
      VOSK_LOG(Trace, kTarget, "bumping snapshot.stable_lsn to {}", stable);
    } else if (iter.segment_base) {
      const LogOffset segment = iter.segment_base->offset;
      plan.zero_from = segment + static_cast<LogOffset>(e);
      plan.zero_len = ss - static_cast<std::uint64_t>(e) - 1;
      active = segment;
      const Leftover left =
          leftover(iter.segment_base->bytes, segment, c - e, static_cast<std::uint64_t>(e), ss - 1, config);
      plan.dropped_bytes += left.bytes;
      plan.dropped_messages += left.messages;
    }
    // The stable lsn may not fall behind the one the snapshot was read with.
    if ((old_stable && stable < *old_stable) || stable < 0) {
      VOSK_LOG(Error, kTarget,
               "unexpected corruption encountered in storage snapshot file. stable lsn {} should be >= "
               "snapshot.stable_lsn {}",
               stable, old_stable ? std::to_string(*old_stable) : std::string("None"));
      return corruption();
    }
    snapshot.stable_lsn = stable;
    snapshot.active_segment = active;
  }
  VOSK_LOG(Trace, kTarget, "generated snapshot: {:?}", snapshot);

  const std::optional<Lsn> n = snapshot.stable_lsn;
  // Checked once more after all three outcomes, so the branches that kept stable_lsn are held to
  // the same rule.
  if ((n && old_stable && *n < *old_stable) || (!n && old_stable)) {
    VOSK_LOG(Error, kTarget, "unexpected corruption encountered in storage snapshot file");
    return corruption();
  }
  // A segment that was never loaded but lies below the stable lsn holds log that the
  // snapshot says is reflected; zeroing it as torn would lose it.
  if (n) {
    // iter.segments holds the segments the walk left unloaded; those at or above the stable lsn
    // become torn segments below.
    for (const auto& [lsn, lid] : iter.segments) {
      if (lsn < *n) {
        VOSK_LOG(Error, kTarget, "segment at lsn {} lid {} failed to load below the stable lsn {}", lsn, lid, *n);
        return corruption();
      }
    }
  }
  // A fragment that the recovered state still needs, whose blob file is gone.
  for (const auto& [pid, lsn] : dangling) {
    // Only a present page can name a fragment; free or out-of-range pages are passed over.
    if (pid >= snapshot.pt.size() || !snapshot.pt[pid].is_present()) continue;
    const PageState::Present& p = snapshot.pt[pid].present();
    bool named = p.base.lsn == lsn;
    for (const SnapshotFragment& f : p.frags) named = named || f.lsn == lsn;
    if (named) {
      VOSK_LOG(Error, kTarget, "the blob file of pid {} at lsn {} is missing, and the page still needs it", pid, lsn);
      // The error carries a blob pointer for the lsn, naming the missing file.
      return unexpected(Error::corruption(DiskPointer::new_blob(0, lsn)));
    }
  }
  // With the file's length, check_recovered also confirms that every fragment lies in a segment of
  // the file as it now is.
  auto file_len = config.file()->len();
  if (!file_len) return unexpected(std::move(file_len).error());
  if (auto r = check_recovered(snapshot, ss, *file_len); !r) return unexpected(std::move(r).error());

  // The segments after the end: what they drop is counted from their bytes, read now so
  // that no read is left for after the first write.
  std::vector<std::uint8_t> bytes(ss);
  for (const auto& [lsn, lid] : iter.segments) {
    // A read may stop short at the end of the file; only the bytes read are counted.
    auto got = pread_exact_or_eof(*config.file(), bytes, lid);
    if (!got) return unexpected(std::move(got).error());
    const Leftover left = leftover(std::span<const std::uint8_t>(bytes).first(*got), lid, lsn, 0, ss, config);
    plan.dropped_bytes += left.bytes;
    plan.dropped_messages += left.messages;
    plan.torn_segments.emplace_back(lsn, lid);
  }
  // Blob files at or above the stable lsn belong to messages after the end of the log; with
  // no log left at all, that is every one (the log starts again at lsn 0).
  auto stale = stale_blob_files(config.config(), n.value_or(0));
  if (!stale) return unexpected(std::move(stale).error());
  plan.stale_blobs = std::move(*stale);
  // A snapshot is written only when the stable lsn is new or larger. ends_at_snapshot marks a log
  // that ends exactly where the read snapshot did.
  plan.write_snapshot = n && (!old_stable || *n > *old_stable);
  plan.ends_at_snapshot = n && old_stable && *n == *old_stable;
  if (plan.write_snapshot) {
    // The blob files of the fragments that this snapshot is the first to name.
    const auto vouch = [&](const SnapshotFragment& f) {
      // Blob fragments below the old stable lsn were named by an earlier snapshot; with no old
      // snapshot every blob fragment counts as new.
      if (f.pointer.is_blob() && (!old_stable || f.lsn >= *old_stable)) plan.vouched_blobs.push_back(f.pointer.blob_lsn());
    };
    for (const PageState& s : snapshot.pt) {
      if (!s.is_present()) continue;
      vouch(s.present().base);
      for (const SnapshotFragment& f : s.present().frags) vouch(f);
    }
  }
  plan.snapshot = std::move(snapshot);
  return plan;
}

Result<RecoveryPlan> plan_from_files(Snapshot snapshot, const RunningConfig& config) {
  const Lsn ss = static_cast<Lsn>(config->segment_size);
  const Lsn stable = snapshot.stable_lsn.value_or(0);
  // Scanning starts at the segment base of the stable lsn, or at 0 without one: size 4096 and
  // stable 10000 give 8192.
  const Lsn base = stable - stable % ss;
  auto scanned = scan_segment_headers(base, config);
  if (!scanned) return unexpected(std::move(scanned).error());
  const Lsn proven = proven_stable_lsn(snapshot.stable_lsn, *scanned);
  // Must run before with_damaged, which merges the damaged lsns as if none were held twice.
  if (auto d = check_damaged_headers(*scanned, proven); !d) return unexpected(std::move(d).error());
  const DamagedOrdering log = with_damaged(*scanned);
  auto end = clean_tail_tears(scanned->max_header_stable_lsn, log.ordering, config, proven, log.damaged);
  if (!end) return unexpected(std::move(end).error());
  LogIter iter = segment_iter_from(base, log.ordering, *end, config, proven, log.damaged);
  return plan_recovery(std::move(iter), std::move(snapshot), config);
}

Result<void> carry_out_recovery(const RecoveryPlan& plan, const RunningConfig& config, bool announce) {
  const File& file = *config.file();
  const std::optional<Lsn> n = plan.snapshot.stable_lsn;
  // Only a log ending where its snapshot did, with nothing but stray non-zero bytes after it, gets
  // the milder warning. prove_clean_close passes announce false, so it logs neither warning.
  const bool stray_only = plan.ends_at_snapshot && plan.dropped_messages == 0 && plan.torn_segments.empty() &&
                          plan.stale_blobs.empty();
  if (announce && stray_only && plan.dropped_bytes != 0) {
    // Nothing the files prove is lost, but bytes that are not zero are: said, never quietly.
    VOSK_LOG(Warn, kTarget,
             "the log ends at lsn {} as its snapshot records: zeroing {} bytes after it that hold no intact message",
             n.value_or(0), plan.dropped_bytes);
  } else if (announce && (plan.dropped_bytes != 0 || plan.dropped_messages != 0 || !plan.torn_segments.empty() ||
                          !plan.stale_blobs.empty())) {
    VOSK_LOG(Warn, kTarget,
             "the log now ends at lsn {}: cutting a torn tail of {} bytes and {} intact messages after it, {} whole "
             "segments and {} blob files",
             n.value_or(0), plan.dropped_bytes, plan.dropped_messages, plan.torn_segments.size(),
             plan.stale_blobs.size());
  }
  // plan_recovery sets zero_from only together with the active segment and the stable lsn, so both
  // dereferences below hold.
  if (plan.zero_from) {
    const Lsn stable = *n;
    const LogOffset segment = *plan.snapshot.active_segment;
    VOSK_LOG(Debug, kTarget, "zeroing the end of the recovered segment at lsn {} between lids {} and {}",
             stable - stable % static_cast<Lsn>(config->segment_size), *plan.zero_from,
             segment + config->segment_size - 1);
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(plan.zero_len), 0);
    // The zeros are written and synced before the snapshot naming this segment as active is
    // written.
    if (auto w = file.pwrite_all(zeros, *plan.zero_from); !w) return unexpected(std::move(w).error());
    if (auto s = file.sync_all(); !s) return unexpected(std::move(s).error());
  }
  if (plan.write_snapshot) {
    // The snapshot says that the log below its stable lsn is reflected, and that the blob
    // files it names hold their fragments: all of it must be durable before it does,
    // whoever wrote it last (a writer stopped between a blob's write and its sync leaves a
    // file that a power cut may still take).
    if (!config->temporary) {
      // First db's data, then each newly named blob file, opened read-only just to sync it, then
      // the blobs directory so the names persist; only then the snapshot.
      if (auto s = file.sync_data(); !s) return unexpected(std::move(s).error());
      for (Lsn blob : plan.vouched_blobs) {
        auto f = File::open(config.file_io(), config.blob_path(blob), O_RDONLY);
        if (!f) return unexpected(std::move(f).error());
        if (auto s = f->sync_all(); !s) return unexpected(std::move(s).error());
      }
      if (auto s = sync_directory(config.file_io(), config.config().get_path() / "blobs"); !s) return unexpected(std::move(s).error());
    }
    if (auto w = write_snapshot(config.config(), plan.snapshot); !w) return unexpected(std::move(w).error());
  }
  // A torn segment is zeroed behind the freed segment's header, made durable first: a crash
  // while the zeros are written then leaves a segment that the next open passes over as
  // free, never an invalid header over what is left of the segment's messages.
  static const auto kFreedHeader = SegmentHeader::encode(FREED_SEGMENT_LSN, -1);
  for (const auto& [lsn, lid] : plan.torn_segments) {
    VOSK_LOG(Debug, kTarget, "zeroing torn segment at lsn {} lid {}", lsn, lid);
    if (auto w = file.pwrite_all(kFreedHeader, lid); !w) return unexpected(std::move(w).error());
  }
  if (!plan.torn_segments.empty()) {
    if (!config->temporary) {
      if (auto s = file.sync_all(); !s) return unexpected(std::move(s).error());
    }
    // The zeros start after the header, so the freed header written above stays in place.
    const std::vector<std::uint8_t> zeros(config->segment_size - SEG_HEADER_LEN, 0);
    for (const auto& [lsn, lid] : plan.torn_segments) {
      if (auto w = file.pwrite_all(zeros, lid + SEG_HEADER_LEN); !w) return unexpected(std::move(w).error());
    }
    if (!config->temporary) {
      if (auto s = file.sync_all(); !s) return unexpected(std::move(s).error());
    }
  }
  // Stale blobs are removed last; any earlier failure returns before a blob is removed.
  return remove_stale_blobs(config.file_io(), plan.stale_blobs);
}

Result<void> prove_clean_close(const RunningConfig& config, Lsn end) {
  // A database whose files were taken away while it was open has nothing left to prove.
  std::error_code ec;
  // exists with an error code also returns false on failure, so an unreadable path is refused like
  // a missing one.
  if (!std::filesystem::exists(config.config().get_path() / "db", ec)) {
    VOSK_LOG(Error, kTarget, "the log {:?} is gone: no snapshot proves it", (config.config().get_path() / "db").string());
    return corruption();
  }
  auto snapshot = read_snapshot(config.config());
  if (!snapshot) return unexpected(std::move(snapshot).error());
  // Without a file length, since segments the log has freed may be gone from the file until the
  // log is applied.
  if (auto c = check_recovered(*snapshot, config->segment_size, std::nullopt); !c) return c;
  auto plan = plan_from_files(std::move(*snapshot), config);
  if (!plan) return unexpected(std::move(plan).error());
  const Lsn reached = plan->snapshot.stable_lsn.value_or(0);
  // The plan must reach at least end and drop no intact message or segment. Example: for end
  // 20000, a stable lsn of 20480, bumped to the next segment, passes; 19000 fails.
  if (reached < end || plan->dropped_messages != 0 || !plan->torn_segments.empty()) {
    VOSK_LOG(Error, kTarget,
             "the log written up to lsn {} reads back only to lsn {} ({} intact messages and {} segments after it): "
             "no snapshot proves it",
             end, reached, plan->dropped_messages, plan->torn_segments.size());
    return corruption();
  }
  VOSK_LOG(Debug, kTarget, "closing with the snapshot of the log up to lsn {}", reached);
  return carry_out_recovery(*plan, config, /*announce=*/false);
}

Result<SystemPages> read_system_pages(const RunningConfig& config, const Snapshot& snapshot) {
  SystemPages out;
  // META_PID first, then COUNTER_PID; a table too short for one stops the loop and leaves it, and
  // any after it, unread.
  for (PageId pid : {META_PID, COUNTER_PID}) {
    if (pid >= snapshot.pt.size()) break;
    const PageState& state = snapshot.pt[pid];
    // The catalogue and the counter are only ever replaced whole.
    if (!state.is_present() || !state.present().frags.empty()) {
      VOSK_LOG(Error, kCacheTarget, "system page {} is {:?} in the snapshot", pid, state);
      return corruption();
    }
    const SnapshotFragment& base = state.present().base;
    // Reads the single base fragment, whose kind must match the system page it belongs to.
    auto u = read_fragment(config, pid, base.lsn, base.pointer, base.size);
    if (!u) return unexpected(std::move(u).error());
    const Update::Kind want = pid == META_PID ? Update::Kind::Meta : Update::Kind::Counter;
    if (u->kind() != want) {
      VOSK_LOG(Error, kCacheTarget, "system page {} holds {:?}", pid, *u);
      return unexpected(Error::corruption(base.pointer));
    }
    (pid == META_PID ? out.meta : out.counter) = std::move(*u);
  }
  return out;
}

Result<void> check_log_present(const Config& config) {
  std::error_code ec;
  const std::filesystem::path db = config.get_path() / "db";
  // symlink_status does not follow links, so a link named db counts as present even if its target
  // is gone.
  if (std::filesystem::symlink_status(db, ec).type() != std::filesystem::file_type::not_found) return {};
  // A missing file may come back with ENOENT in ec, which is the expected case; any other error is
  // Io.
  if (ec && ec != std::errc::no_such_file_or_directory) return unexpected(io_of(ec));
  auto snapshots = list_snapshot_files(config);
  if (!snapshots) return unexpected(std::move(snapshots).error());
  // Neither a log nor a snapshot: a fresh database, accepted.
  if (snapshots->empty()) return {};
  VOSK_LOG(Error, kCacheTarget, "the log {:?} is missing, but the snapshot {:?} is present", db.string(),
           snapshots->front().string());
  return corruption();
}

}  // namespace vosk
