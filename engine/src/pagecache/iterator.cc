#include "engine/src/pagecache/iterator.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/threadpool.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache::iterator";
constexpr Lsn kMaxLsn = std::numeric_limits<Lsn>::max();

Error io_other(std::string text) { return Error::io(IoError::custom(IoErrorKind::Other, std::move(text))); }

// True when a whole segment starting at `lsn` has lsns that fit in an Lsn: every lsn the
// iteration computes inside it (up to lsn + segment_size) is then representable.
bool segment_fits(Lsn lsn, std::uint64_t segment_size) {
  return lsn >= 0 && lsn <= kMaxLsn - static_cast<Lsn>(segment_size);
}

}  // namespace

std::string optional_debug(const std::optional<Lsn>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string ordering_debug(const Ordering& ordering) {
  std::string out = "{";
  bool first = true;
  for (const auto& [lsn, lid] : ordering) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", lsn, lid);
  }
  out += '}';
  return out;
}

std::string LogItem::debug() const {
  return fmt::format("({}, {}, {}, {}, {})", log_kind_name(kind), pid, lsn, ptr, size);
}

Result<ScannedHeaders> scan_segment_headers(Lsn min_lsn, const RunningConfig& config) {
  const std::uint64_t segment_size = config->segment_size;
  auto file_len = config.file()->len();
  if (!file_len) return unexpected(std::move(file_len).error());
  const std::uint64_t segments = *file_len / segment_size + (*file_len % segment_size >= SEG_HEADER_LEN ? 1 : 0);
  VOSK_LOG(Trace, kTarget, "file len: {} segment len {} segments: {}", *file_len, segment_size, segments);

  // What one segment's header gives: kept; not valid, with the segment that the first
  // intact message behind it names; or nothing. And any intact header's lsn, kept or not.
  struct Found {
    std::optional<SegmentHeader> kept;
    std::optional<Lsn> damaged;
    std::optional<Lsn> intact;
  };
  // One job per segment, queued together: the pool wakes its workers once for all of them.
  auto job = [&config, min_lsn, segment_size](std::uint64_t i) {
    return [config, lid = i * segment_size, min_lsn, segment_size]() -> Result<Found> {
      const File& file = *config.file();
      auto header = read_segment_header(file, lid);
      if (!header) return unexpected(std::move(header).error());
      VOSK_LOG(Trace, kTarget, "SA scanned header at lid {} during startup: {:?}", lid, *header);
      // A segment whose lsns would not fit an Lsn was never written; such a header is as
      // unusable as one that fails its checksum.
      if (header->ok && header->lsn >= min_lsn && segment_fits(header->lsn, segment_size)) {
        return Found{*header, std::nullopt, header->lsn};
      }
      VOSK_LOG(Trace, kTarget, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", lid, header->ok,
               header->lsn, min_lsn);
      // A freed segment's header names no segment.
      if (header->ok) {
        if (header->lsn == FREED_SEGMENT_LSN) return Found{};
        return Found{std::nullopt, std::nullopt, header->lsn};
      }
      // A header that is not valid (zero, or damaged) over intact messages: the first of
      // them says whose log the segment holds.
      auto named = first_intact_message(file, lid, config);
      if (!named) return unexpected(std::move(named).error());
      if (!*named || (*named)->value > static_cast<std::uint64_t>(kMaxLsn) / segment_size) return Found{};
      const Lsn lsn = static_cast<Lsn>((*named)->value * segment_size);
      if (lsn < min_lsn) return Found{};
      VOSK_LOG(Debug, kTarget, "segment at lid {} has no valid header; its first intact message names lsn {}", lid,
               lsn);
      return Found{std::nullopt, lsn, std::nullopt};
    };
  };
  std::vector<decltype(job(0))> jobs;
  jobs.reserve(static_cast<std::size_t>(segments));
  for (std::uint64_t i = 0; i < segments; ++i) jobs.push_back(job(i));
  auto spawned = ThreadPool::spawn_all(std::move(jobs));
  if (!spawned) return unexpected(std::move(spawned).error());
  std::vector<ResultWaiter<Result<Found>>>& waiters = *spawned;

  ScannedHeaders out;
  out.max_header_stable_lsn = min_lsn;
  std::optional<Error> failed;
  // Every intact header, older than the minimum or not: an lsn is given to one segment
  // only, and a freed segment's header is wiped, so two of one lsn are copied bytes.
  std::map<Lsn, LogOffset> intact;
  for (std::uint64_t i = 0; i < waiters.size(); ++i) {
    auto result = std::move(waiters[i]).wait();
    if (!result) panic("thread pool should not crash");
    if (!*result) {
      // The first failed read in index order; every job is still waited for.
      if (!failed) failed = std::move(*result).error();
      continue;
    }
    if (failed) continue;
    const LogOffset lid = i * segment_size;
    if ((*result)->intact) {
      auto [it, inserted] = intact.emplace(*(*result)->intact, lid);
      if (!inserted) {
        VOSK_LOG(Error, kTarget,
                 "duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out during "
                 "recovery",
                 it->first, it->second, lid);
        failed = Error::corruption();
        continue;
      }
    }
    if ((*result)->damaged) {
      out.damaged.push_back(DamagedHeader{lid, *(*result)->damaged});
      continue;
    }
    if (!(*result)->kept) continue;
    const SegmentHeader& header = *(*result)->kept;
    // A checksummed header that no writer makes: the bytes were copied or misplaced.
    if (header.lsn % static_cast<Lsn>(segment_size) != 0) {
      VOSK_LOG(Error, kTarget, "segment header at lid {} names lsn {}, which is no segment boundary", lid,
               header.lsn);
      failed = Error::corruption();
      continue;
    }
    out.max_header_stable_lsn = std::max(out.max_header_stable_lsn, header.max_stable_lsn);
    out.header_proven = std::max(out.header_proven, header.max_stable_lsn);
    out.ordering.emplace(header.lsn, lid);
  }
  if (failed) return unexpected(std::move(*failed));
  VOSK_LOG(Debug, kTarget, "ordering before clearing tears: {}, max_header_stable_lsn: {}",
           ordering_debug(out.ordering), out.max_header_stable_lsn);
  return out;
}

LogIter segment_iter_from(Lsn base_lsn, const Ordering& ordering, Lsn end, const RunningConfig& config, Lsn proven,
                          const std::set<Lsn>& damaged) {
  Ordering tip;
  if (!ordering.empty()) tip.insert(*ordering.rbegin());
  VOSK_LOG(Trace, kTarget,
           "trying to find the max stable tip for bounding batch manifests with segment iter {} of segments >= "
           "first_tip {}",
           ordering_debug(tip), end);
  VOSK_LOG(Trace, kTarget, "generated iterator over segments {} with lsn >= {}", ordering_debug(ordering), base_lsn);
  return LogIter(config, Ordering(ordering.lower_bound(base_lsn), ordering.end()), end, proven,
                 std::set<Lsn>(damaged.lower_bound(base_lsn), damaged.end()));
}

Result<void> LogIter::read_segment() {
  const std::uint64_t segment_size = config->segment_size;
  if (segments.empty()) return unexpected(io_other("no segments remaining to iterate over"));
  const auto [lsn, offset] = *segments.begin();
  if (max_lsn && *max_lsn < lsn) return unexpected(io_other("next segment is above our configured max_lsn"));
  const Lsn cur = cur_lsn.value_or(0);
  if (segment_fits(lsn, segment_size) && lsn + static_cast<Lsn>(segment_size) < cur) {
    panic("caller is responsible for providing segments that contain the initial cur_lsn value or higher");
  }

  VOSK_LOG(Trace, kTarget, "LogIter::read_segment lsn: {} cur_lsn: {}", lsn, optional_debug(cur_lsn));
  auto header = read_segment_header(*config.file(), offset);
  if (!header) return unexpected(std::move(header).error());
  if (offset % segment_size != 0) {
    VOSK_LOG(Debug, kTarget, "segment offset not divisible by segment length");
    return unexpected(Error::corruption());
  }
  if (header->lsn % static_cast<Lsn>(segment_size) != 0) {
    VOSK_LOG(Debug, kTarget, "expected a segment header lsn that is divisible by the segment_size ({}) instead it was {}",
             segment_size, header->lsn);
    return unexpected(Error::corruption());
  }
  if (header->lsn != lsn) {
    // The scan found this header intact with the entry's lsn: the file changed, or the
    // storage answered two reads of the same bytes differently.
    VOSK_LOG(Debug, kTarget, "segment header lsn ({}) != expected lsn ({})", header->lsn, lsn);
    return unexpected(Error::corruption());
  }
  if (!segment_fits(header->lsn, segment_size)) {
    VOSK_LOG(Debug, kTarget, "segment header lsn {} leaves no room for a segment of {} bytes", header->lsn,
             segment_size);
    return unexpected(Error::corruption());
  }
  VOSK_LOG(Trace, kTarget, "read segment header {:?}", *header);

  // The buffer of the segment before is reused: every byte kept is overwritten by this read.
  std::vector<std::uint8_t> bytes = std::move(spare_);
  bytes.resize(static_cast<std::size_t>(segment_size));
  auto n = pread_exact_or_eof(*config.file(), bytes, offset);
  if (!n) {
    spare_ = std::move(bytes);
    return unexpected(std::move(n).error());
  }
  bytes.resize(*n);
  VOSK_LOG(Trace, kTarget, "setting stored segment buffer length to {} after read", *n);

  cur_lsn = header->lsn + static_cast<Lsn>(SEG_HEADER_LEN);
  segment_base = LoadedSegment{std::move(bytes), offset};
  segments.erase(segments.begin());
  return {};
}

void LogIter::drop_segment() {
  if (!segment_base) return;
  spare_ = std::move(segment_base->bytes);
  segment_base.reset();
}

std::optional<LogItem> LogIter::end(Stop::Kind kind, std::optional<Lsn> needed, std::optional<Error> error) {
  stop = Stop{kind, needed, std::move(error)};
  return std::nullopt;
}

std::optional<LogItem> LogIter::next() {
  const std::uint64_t segment_size = config->segment_size;
  const Lsn ssl = static_cast<Lsn>(segment_size);
  if (stop.kind != Stop::Kind::Running) return std::nullopt;
  for (;;) {
    const Lsn c = cur_lsn.value_or(0);
    if (c < 0) panic("LogIter cur_lsn {} is negative", c);
    const std::uint64_t pos = static_cast<std::uint64_t>(c) % segment_size;
    if (pos < SEG_HEADER_LEN || pos > segment_size - MINIMUM_SEGMENT_TAIL) drop_segment();
    if (!segment_base) {
      // Running out of segments is the one way a walk ends without a failure; the log
      // would go on with the segment after the one it stands in.
      const bool none_left = segments.empty() || (max_lsn && *max_lsn < segments.begin()->first);
      // A segment whose header is not valid cannot be loaded: the log is damaged where the
      // segment begins.
      if (!none_left && damaged.contains(segments.begin()->first)) {
        VOSK_LOG(Debug, kTarget, "the segment at lsn {} lid {} has no valid header", segments.begin()->first,
                 segments.begin()->second);
        return end(Stop::Kind::Damaged, segments.begin()->first);
      }
      if (auto r = read_segment(); !r) {
        VOSK_LOG(Debug, kTarget, "unable to load new segment: {:?}", r.error());
        if (!none_left) return end(Stop::Kind::Failed, std::nullopt, std::move(r).error());
        std::optional<Lsn> next_base;
        if (cur_lsn) next_base = pos == 0 ? c : c - static_cast<Lsn>(pos) + ssl;
        return end(Stop::Kind::Segments, next_base);
      }
    }
    if (max_lsn && cur_lsn && *cur_lsn > *max_lsn) {
      VOSK_LOG(Debug, kTarget, "hit max_lsn {} in iterator, stopping", *max_lsn);
      return end(Stop::Kind::Bound, cur_lsn);
    }

    const Lsn cur = *cur_lsn;
    const LogOffset lid = segment_base->offset + static_cast<std::uint64_t>(cur) % segment_size;
    const SegmentNumber expected{static_cast<std::uint64_t>(cur) / segment_size};
    auto read = read_message(segment_base->bytes, lid, expected, config, KeepBody::No);
    if (!read) {
      VOSK_LOG(Debug, kTarget, "failed to read log message at lid {} with expected lsn {} during iteration: {:?}",
               lid, cur, read.error());
      const Error& e = read.error();
      // Bytes that end too soon (the segment's, or a blob file's) and checks that fail are
      // damage at this message; anything else is a read that failed.
      if (e.kind() == Error::Kind::Corruption || (e.is_io() && e.io_error().kind() == IoErrorKind::UnexpectedEof)) {
        return end(Stop::Kind::Damaged, cur);
      }
      return end(Stop::Kind::Failed, std::nullopt, std::move(read).error());
    }

    auto& v = read->v;
    if (auto* m = std::get_if<MessageRead::Inline>(&v)) {
      VOSK_LOG(Trace, kTarget, "read inline flush with header {:?} in LogIter::next", m->header);
      *cur_lsn += m->inline_len;
      return LogItem{log_kind_from(m->header.kind), m->header.pid, cur, DiskPointer::new_inline(lid), m->inline_len};
    }
    if (auto* m = std::get_if<MessageRead::Blob>(&v)) {
      VOSK_LOG(Trace, kTarget, "read blob flush in LogIter::next");
      *cur_lsn += m->inline_len;
      return LogItem{log_kind_from(m->header.kind), m->header.pid, cur, DiskPointer::new_blob(lid, m->blob_lsn),
                     m->inline_len};
    }
    if (auto* m = std::get_if<MessageRead::Canceled>(&v)) {
      VOSK_LOG(Trace, kTarget, "read zeroed in LogIter::next");
      *cur_lsn += m->inline_len;
      continue;
    }
    if (std::holds_alternative<MessageRead::Cap>(v)) {
      VOSK_LOG(Trace, kTarget, "read cap in LogIter::next");
      drop_segment();
      continue;
    }
    if (std::holds_alternative<MessageRead::Corrupted>(v)) {
      VOSK_LOG(Trace, kTarget, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, cur);
      return end(Stop::Kind::Damaged, cur);
    }
    if (auto* m = std::get_if<MessageRead::DanglingBlob>(&v)) {
      VOSK_LOG(Debug, kTarget, "encountered dangling blob pointer at lsn {} ptr {}", cur,
               DiskPointer::new_blob(lid, m->blob_lsn));
      // Below what the files prove durable the blob was removed after a later write
      // replaced its fragment; above it, the blob never became durable.
      if (cur > proven) return end(Stop::Kind::Damaged, cur);
      *cur_lsn += m->inline_len;
      LogItem item{log_kind_from(m->header.kind), m->header.pid, cur, DiskPointer::new_blob(lid, m->blob_lsn),
                   m->inline_len};
      item.dangling = true;
      return item;
    }
    const auto& manifest = std::get<MessageRead::BatchManifest>(v);
    if (max_lsn && *max_lsn < manifest.lsn) {
      VOSK_LOG(Debug, kTarget,
               "cutting recovery short due to torn batch. required stable lsn: {} actual max possible lsn: {}",
               manifest.lsn, *max_lsn);
      return end(Stop::Kind::Damaged, cur);
    }
    *cur_lsn += manifest.inline_len;
  }
}

}  // namespace vosk
