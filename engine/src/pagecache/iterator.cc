#include "engine/src/pagecache/iterator.h"

#include <algorithm>
#include <limits>

#include "engine/src/log.h"
#include "engine/src/panic.h"
#include "engine/src/threadpool.h"

namespace vosk {
namespace {

constexpr std::string_view kTarget = "vosk::pagecache::iterator";
constexpr Lsn kMaxLsn = std::numeric_limits<Lsn>::max();

std::string optional_debug(const std::optional<Lsn>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

Error io_other(std::string text) { return Error::io(IoError::custom(IoErrorKind::Other, std::move(text))); }

// True when a whole segment starting at `lsn` has lsns that fit in an Lsn: every lsn the
// iteration computes inside it (up to lsn + segment_size) is then representable.
bool segment_fits(Lsn lsn, std::uint64_t segment_size) {
  return lsn >= 0 && lsn <= kMaxLsn - static_cast<Lsn>(segment_size);
}

}  // namespace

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

  using Found = std::optional<std::pair<LogOffset, SegmentHeader>>;
  std::vector<ResultWaiter<Found>> waiters;
  waiters.reserve(static_cast<std::size_t>(segments));
  for (std::uint64_t i = 0; i < segments; ++i) {
    auto waiter = ThreadPool::spawn([file = config.file(), lid = i * segment_size, min_lsn, segment_size]() -> Found {
      auto header = read_segment_header(*file, lid);
      if (!header) return std::nullopt;
      VOSK_LOG(Trace, kTarget, "SA scanned header at lid {} during startup: {:?}", lid, *header);
      // A segment whose lsns would not fit an Lsn was never written; such a header is as
      // unusable as one that fails its checksum.
      if (header->ok && header->lsn >= min_lsn && segment_fits(header->lsn, segment_size)) {
        return std::pair{lid, *header};
      }
      VOSK_LOG(Trace, kTarget, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", lid, header->ok,
               header->lsn, min_lsn);
      return std::nullopt;
    });
    if (!waiter) return unexpected(std::move(waiter).error());
    waiters.push_back(std::move(*waiter));
  }

  ScannedHeaders out;
  out.max_header_stable_lsn = min_lsn;
  for (auto& waiter : waiters) {
    auto result = std::move(waiter).wait();
    if (!result) panic("thread pool should not crash");
    if (!*result) continue;
    const auto& [lid, header] = **result;
    out.max_header_stable_lsn = std::max(out.max_header_stable_lsn, header.max_stable_lsn);
    auto [it, inserted] = out.ordering.emplace(header.lsn, lid);
    if (!inserted && it->second != lid) {
      panic("duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out during recovery",
            header.lsn, it->second, lid);
    }
  }
  VOSK_LOG(Debug, kTarget, "ordering before clearing tears: {}, max_header_stable_lsn: {}",
           ordering_debug(out.ordering), out.max_header_stable_lsn);
  return out;
}

ContiguousSegments contiguous_segments(const Ordering& ordering, Lsn lowest, std::uint64_t segment_size) {
  ContiguousSegments out;
  Lsn expected = lowest;
  for (auto it = ordering.lower_bound(lowest); it != ordering.end(); ++it) {
    if (it->first != expected) {
      VOSK_LOG(Debug, kTarget, "failed to find expected segment at lsn {}, tear detected", expected);
      out.missing = expected;
      break;
    }
    out.tail.insert(*it);
    // No segment can follow one whose successor's lsn does not fit an Lsn.
    if (__builtin_add_overflow(expected, static_cast<Lsn>(segment_size), &expected)) break;
  }
  return out;
}

Lsn clean_tail_tears(Lsn max_header_stable_lsn, const Ordering& ordering, const RunningConfig& config) {
  const auto segment_size = static_cast<Lsn>(config->segment_size);
  const Lsn lowest = std::max<Lsn>(0, max_header_stable_lsn - max_header_stable_lsn % segment_size);
  auto tail = contiguous_segments(ordering, lowest, config->segment_size);
  VOSK_LOG(Debug, kTarget,
           "in clean_tail_tears, found missing item in tail: {} and we'll scan segments {} above lowest lsn {}",
           optional_debug(tail.missing), ordering_debug(tail.tail), lowest);

  LogIter iter(config, std::move(tail.tail), tail.missing, /*skip_rest_on_corruption=*/false);
  while (iter.next()) {
  }
  const Lsn end = iter.cur_lsn ? *iter.cur_lsn - 1 : -1;
  VOSK_LOG(Debug, kTarget, "filtering out segments after detected tear at (lsn, lid) {}", end);
  return end;
}

LogIter segment_iter_from(Lsn base_lsn, const Ordering& ordering, Lsn end, const RunningConfig& config) {
  Ordering tip;
  if (!ordering.empty()) tip.insert(*ordering.rbegin());
  VOSK_LOG(Trace, kTarget,
           "trying to find the max stable tip for bounding batch manifests with segment iter {} of segments >= "
           "first_tip {}",
           ordering_debug(tip), end);
  VOSK_LOG(Trace, kTarget, "generated iterator over segments {} with lsn >= {}", ordering_debug(ordering), base_lsn);
  return LogIter(config, Ordering(ordering.lower_bound(base_lsn), ordering.end()), end,
                 /*skip_rest_on_corruption=*/true);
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
    VOSK_LOG(Debug, kTarget, "segment header lsn ({}) != expected lsn ({})", header->lsn, lsn);
    return unexpected(io_other("encountered torn segment"));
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

std::optional<LogItem> LogIter::next() {
  const std::uint64_t segment_size = config->segment_size;
  for (;;) {
    const Lsn c = cur_lsn.value_or(0);
    if (c < 0) panic("LogIter cur_lsn {} is negative", c);
    const std::uint64_t pos = static_cast<std::uint64_t>(c) % segment_size;
    if (pos < SEG_HEADER_LEN || pos > segment_size - MINIMUM_SEGMENT_TAIL) drop_segment();
    if (!segment_base) {
      if (auto r = read_segment(); !r) {
        VOSK_LOG(Debug, kTarget, "unable to load new segment: {:?}", r.error());
        return std::nullopt;
      }
    }
    if (max_lsn && cur_lsn && *cur_lsn > *max_lsn) {
      VOSK_LOG(Debug, kTarget, "hit max_lsn {} in iterator, stopping", *max_lsn);
      return std::nullopt;
    }

    const Lsn cur = *cur_lsn;
    const LogOffset lid = segment_base->offset + static_cast<std::uint64_t>(cur) % segment_size;
    const SegmentNumber expected{static_cast<std::uint64_t>(cur) / segment_size};
    auto read = read_message(segment_base->bytes, lid, expected, config, KeepBody::No);
    if (!read) {
      VOSK_LOG(Debug, kTarget, "failed to read log message at lid {} with expected lsn {} during iteration: {:?}",
               lid, cur, read.error());
      return std::nullopt;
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
      if (!skip_rest_on_corruption) return std::nullopt;
      drop_segment();
      continue;
    }
    if (auto* m = std::get_if<MessageRead::DanglingBlob>(&v)) {
      VOSK_LOG(Debug, kTarget, "encountered dangling blob pointer at lsn {} ptr {}", cur,
               DiskPointer::new_blob(lid, m->blob_lsn));
      *cur_lsn += m->inline_len;
      continue;
    }
    const auto& manifest = std::get<MessageRead::BatchManifest>(v);
    if (max_lsn && *max_lsn < manifest.lsn) {
      VOSK_LOG(Debug, kTarget,
               "cutting recovery short due to torn batch. required stable lsn: {} actual max possible lsn: {}",
               manifest.lsn, *max_lsn);
      return std::nullopt;
    }
    *cur_lsn += manifest.inline_len;
  }
}

}  // namespace vosk
