#include "engine/src/pagecache/snapshot.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/crc32.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/src/pagecache/parallel_io_unix.h"
#include "engine/src/panic.h"
#include "engine/src/serialization.h"

namespace vosk {
namespace {

constexpr std::string_view kTarget = "vosk::pagecache::snapshot";
constexpr std::string_view kBlobTarget = "vosk::pagecache::blob_io";
constexpr std::string_view kPrefix = "snap.";
constexpr std::string_view kGenerating = ".generating";
constexpr std::size_t kHexDigits = 16;
constexpr std::size_t kTrailer = 12;  // data length (8) + checksum (4)

Error io_of(const std::error_code& ec) { return io_error_from_errno(ec.value()); }

std::string fragment_debug(const SnapshotFragment& f) {
  return fmt::format("({}, {:?}, {})", f.lsn, f.pointer, f.size);
}

std::int64_t lsn_code(std::optional<Lsn> lsn) {
  if (!lsn) return 0;
  return *lsn >= 0 ? *lsn + 1 : *lsn;
}

void put_i64(WriteCursor& out, std::int64_t v) { out.put_le(static_cast<std::uint64_t>(v), 8); }

std::uint64_t fragment_size(const SnapshotFragment& f) {
  return 8 + f.pointer.serialized_size() + varint_size(f.size);
}

void put_fragment(WriteCursor& out, const SnapshotFragment& f) {
  put_i64(out, f.lsn);
  f.pointer.serialize_into(out);
  varint_write(out, f.size);
}

Result<SnapshotFragment> read_fragment(ReadCursor& in) {
  auto lsn = in.read_le(8);
  if (!lsn) return corruption();
  if (in.remaining() < 2) return corruption();
  auto ptr = DiskPointer::deserialize(in);
  if (!ptr) return unexpected(std::move(ptr).error());
  auto size = varint_read(in);
  if (!size) return unexpected(std::move(size).error());
  return SnapshotFragment{static_cast<Lsn>(*lsn), *ptr, *size};
}

Result<PageState> read_page_state(ReadCursor& in) {
  auto tag = in.read_u8();
  if (!tag) return corruption();
  if (*tag == 0) {
    auto lsn = in.read_le(8);
    if (!lsn) return corruption();
    if (in.remaining() < 2) return corruption();
    auto ptr = DiskPointer::deserialize(in);
    if (!ptr) return unexpected(std::move(ptr).error());
    return PageState(PageState::Free{static_cast<Lsn>(*lsn), *ptr});
  }
  auto base = read_fragment(in);
  if (!base) return unexpected(std::move(base).error());
  PageState::Present present{*base, {}};
  for (unsigned i = 1; i < *tag && !in.empty(); ++i) {
    auto frag = read_fragment(in);
    if (!frag) return unexpected(std::move(frag).error());
    present.frags.push_back(*frag);
  }
  return PageState(std::move(present));
}

}  // namespace

std::string PageState::debug() const {
  struct Visitor {
    std::string operator()(const Present& p) const {
      std::string frags = "[";
      for (std::size_t i = 0; i < p.frags.size(); ++i) frags += (i ? ", " : "") + fragment_debug(p.frags[i]);
      return fmt::format("Present {{ base: {}, frags: {}] }}", fragment_debug(p.base), frags);
    }
    std::string operator()(const Free& f) const { return fmt::format("Free({}, {:?})", f.lsn, f.pointer); }
    std::string operator()(Uninitialized) const { return "Uninitialized"; }
  };
  return std::visit(Visitor{}, v_);
}

std::string Snapshot::debug() const {
  std::string states = "[";
  for (std::size_t i = 0; i < pt.size(); ++i) states += (i ? ", " : "") + pt[i].debug();
  return fmt::format("Snapshot {{ stable_lsn: {}, active_segment: {}, pt: {}] }}",
                     stable_lsn ? fmt::format("Some({})", *stable_lsn) : std::string("None"),
                     active_segment ? fmt::format("Some({})", *active_segment) : std::string("None"), states);
}

std::vector<std::uint8_t> Snapshot::serialize() const {
  const std::uint64_t active = active_segment ? *active_segment + 1 : 0;
  std::uint64_t len = 8 + varint_size(active);
  for (const PageState& s : pt) {
    if (s.is_present()) {
      const PageState::Present& p = s.present();
      if (p.frags.size() > 254) panic("tried to serialize a PageState::Present with {} frags", p.frags.size());
      len += 1 + fragment_size(p.base);
      for (const SnapshotFragment& f : p.frags) len += fragment_size(f);
    } else if (s.is_free()) {
      len += 1 + 8 + s.free().pointer.serialized_size();
    } else {
      panic("tried to serialize {:?}", s);
    }
  }
  std::vector<std::uint8_t> out(len);
  WriteCursor w(out);
  put_i64(w, lsn_code(stable_lsn));
  varint_write(w, active);
  for (const PageState& s : pt) {
    if (s.is_present()) {
      const PageState::Present& p = s.present();
      w.put_u8(static_cast<std::uint8_t>(1 + p.frags.size()));
      put_fragment(w, p.base);
      for (const SnapshotFragment& f : p.frags) put_fragment(w, f);
    } else {
      w.put_u8(0);
      put_i64(w, s.free().lsn);
      s.free().pointer.serialize_into(w);
    }
  }
  return out;
}

Result<Snapshot> Snapshot::deserialize(Bytes data) {
  ReadCursor in(data);
  auto code = in.read_le(8);
  if (!code) return corruption();
  Snapshot snap;
  const auto c = static_cast<std::int64_t>(*code);
  if (c > 0) {
    snap.stable_lsn = c - 1;
  } else if (c < 0) {
    snap.stable_lsn = c;
  }
  auto active = varint_read(in);
  if (!active) return unexpected(std::move(active).error());
  if (*active != 0) snap.active_segment = *active - 1;
  while (!in.empty()) {
    auto state = read_page_state(in);
    if (!state) return unexpected(std::move(state).error());
    snap.pt.push_back(std::move(*state));
  }
  return snap;
}

Result<void> Snapshot::apply(LogKind kind, PageId pid, Lsn lsn, DiskPointer pointer, std::uint64_t size) {
  const bool extended = pid >= pt.size();
  if (extended) {
    // A page id far beyond the table is only possible in a damaged log: refuse it rather
    // than grow the table without bound.
    if (pid >= (std::uint64_t{1} << 40)) {
      VOSK_LOG(Error, kTarget, "page id {} in the log is beyond any page table", pid);
      return corruption();
    }
    pt.resize(pid + 1);
  }
  PageState& entry = pt[pid];
  const SnapshotFragment item{lsn, pointer, size};
  switch (kind) {
    case LogKind::Replace:
      VOSK_LOG(Trace, kTarget, "compact of pid {} at ptr {} lsn {}", pid, pointer, lsn);
      entry = PageState::Present{item, {}};
      return {};
    case LogKind::Link:
      if (entry.is_present()) {
        VOSK_LOG(Trace, kTarget, "append of pid {} at lid {} lsn {}", pid, pointer, lsn);
        PageState::Present& p = entry.present();
        const Lsn last = p.frags.empty() ? p.base.lsn : p.frags.back().lsn;
        if (lsn > last) {
          p.frags.push_back(item);
        } else {
          VOSK_LOG(Debug, kTarget, "skipping merging item {} into existing PageState::Present({:?})",
                   fmt::format("({}, {}, {:?}, {})", pid, lsn, pointer, size), entry);
        }
      } else {
        VOSK_LOG(Trace, kTarget, "skipping dangling append of pid {} at lid {} lsn {}", pid, pointer, lsn);
        if (extended) {
          if (!pt.back().is_uninitialized()) {
            VOSK_LOG(Error, kTarget, "expected previous page state to be uninitialized");
            return corruption();
          }
          pt.pop_back();
        }
      }
      return {};
    case LogKind::Free:
      VOSK_LOG(Trace, kTarget, "free of pid {} at ptr {} lsn {}", pid, pointer, lsn);
      entry = PageState::Free{lsn, pointer};
      return {};
    case LogKind::Skip:
    case LogKind::Corrupted:
      break;
  }
  VOSK_LOG(Error, kTarget, "unexpected messagekind in snapshot application for pid {}: {:?}", pid, kind);
  return corruption();
}

std::string snapshot_file_name(std::optional<Lsn> stable_lsn) {
  return fmt::format("{}{:016X}", kPrefix, static_cast<std::uint64_t>(stable_lsn.value_or(0)));
}

bool is_snapshot_file_name(std::string_view name) {
  if (name.size() != kPrefix.size() + kHexDigits || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

Result<std::vector<std::filesystem::path>> list_snapshot_files(const Config& config) {
  const std::filesystem::path dir = config.get_path();
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  if (ec) {
    ec.clear();
    if (auto made = create_directories_durably(dir); !made) return unexpected(std::move(made).error());
  }
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return unexpected(io_of(ec));
  std::vector<std::filesystem::path> out;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    // Only names of the exact form count: a stray file that merely begins with the prefix
    // is neither read as the newest snapshot nor removed as an old one.
    if (is_snapshot_file_name(it->path().filename().string())) out.push_back(it->path());
  }
  if (ec) return unexpected(io_of(ec));
  return out;
}

Result<Snapshot> read_snapshot(const Config& config) {
  auto files = list_snapshot_files(config);
  if (!files) return unexpected(std::move(files).error());
  if (files->empty()) {
    VOSK_LOG(Debug, kTarget, "no previous snapshot found");
    return Snapshot{};
  }
  std::sort(files->begin(), files->end());
  const std::filesystem::path& newest = files->back();
  auto f = File::open(newest, O_RDONLY);
  if (!f) return unexpected(std::move(f).error());
  auto bytes = f->read_from(0);
  if (!bytes) return unexpected(std::move(bytes).error());
  if (bytes->size() <= kTrailer) {
    VOSK_LOG(Warn, kTarget, "empty/corrupt snapshot file found");
    return corruption();
  }
  const std::size_t data_len = bytes->size() - kTrailer;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= std::uint32_t{(*bytes)[bytes->size() - 4 + static_cast<std::size_t>(i)]} << (8 * i);
  const Bytes data(bytes->data(), data_len);
  if (crc32(data) != stored) {
    VOSK_LOG(Warn, kTarget, "corrupt snapshot file found, crc does not match expected");
    return corruption();
  }
  return Snapshot::deserialize(data);
}

Result<void> write_snapshot(const Config& config, const Snapshot& snapshot) {
  std::vector<std::uint8_t> bytes = snapshot.serialize();
  const std::uint64_t data_len = bytes.size();
  const std::uint32_t crc = crc32(bytes);
  bytes.resize(data_len + kTrailer);
  WriteCursor trailer(bytes.data() + data_len, kTrailer);
  trailer.put_le(data_len, 8);
  trailer.put_le(crc, 4);

  const std::filesystem::path dir = config.get_path();
  const std::string name = snapshot_file_name(snapshot.stable_lsn);
  const std::filesystem::path temp = dir / (name + std::string(kGenerating));
  const std::filesystem::path final_path = dir / name;
  VOSK_LOG(Trace, kTarget, "writing snapshot {:?}", snapshot);

  if (auto made = create_directories_durably(temp.parent_path()); !made) return made;
  {
    auto f = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) return unexpected(std::move(f).error());
    if (auto w = f->pwrite_all(bytes, 0); !w) return w;
    if (auto s = f->sync_all(); !s) return s;
  }
  VOSK_LOG(Trace, kTarget, "wrote snapshot to {}", temp.string());
  if (auto r = rename_path(temp, final_path); !r) return r;
  VOSK_LOG(Trace, kTarget, "renamed snapshot to {}", final_path.string());
  // The new name must be durable before any older snapshot goes: otherwise a crash could
  // leave the directory with the old files removed and the new one not yet in it.
  if (auto s = sync_directory(dir); !s) return s;

  auto files = list_snapshot_files(config);
  if (!files) return unexpected(std::move(files).error());
  for (const std::filesystem::path& p : *files) {
    if (p.filename() == final_path.filename()) continue;
    VOSK_LOG(Debug, kTarget, "removing old snapshot file {:?}", p.string());
    if (auto r = remove_path(p); !r && r.error().io_error().raw_os_error() != ENOENT) {
      VOSK_LOG(Warn, kTarget, "failed to remove old snapshot file, maybe snapshot race? {}",
               r.error().io_error().display());
    }
  }
  return {};
}

Result<std::vector<std::filesystem::path>> stale_blob_files(const Config& config, Lsn stable_lsn) {
  VOSK_LOG(Debug, kBlobTarget, "gc_blobs removing any blob with an lsn above {}", stable_lsn);
  std::error_code ec;
  std::filesystem::directory_iterator it(config.get_path() / "blobs", ec);
  if (ec) return unexpected(io_of(ec));
  std::vector<std::filesystem::path> doomed;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return unexpected(io_of(ec));
    const std::string name = it->path().filename().string();
    std::int64_t lsn = 0;
    const char* first = name.data();
    const char* last = name.data() + name.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, err] = std::from_chars(first, last, lsn);
    if (err != std::errc() || ptr != last || first == last) {
      VOSK_LOG(Warn, kBlobTarget, "blobs directory contains unparsable path ({:?}): {}", it->path().string(),
               err == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                     : "invalid digit found in string");
      continue;
    }
    if (lsn >= stable_lsn) doomed.push_back(it->path());
  }
  if (ec) return unexpected(io_of(ec));
  return doomed;
}

namespace {

Result<void> remove_stale_blobs(const std::vector<std::filesystem::path>& doomed) {
  if (doomed.empty()) return {};
  VOSK_LOG(Warn, kBlobTarget, "removing {} blobs that have a higher lsn than our stable log: {:?}", doomed.size(),
           [&] {
             std::string out = "[";
             for (std::size_t i = 0; i < doomed.size(); ++i) out += (i ? ", \"" : "\"") + doomed[i].string() + "\"";
             return out + "]";
           }());
  for (const auto& p : doomed) {
    auto r = remove_path(p);
    if (!r && r.error().io_error().raw_os_error() != ENOENT) return r;
  }
  return {};
}

}  // namespace

Result<void> gc_blobs(const Config& config, Lsn stable_lsn) {
  auto doomed = stale_blob_files(config, stable_lsn);
  if (!doomed) return unexpected(std::move(doomed).error());
  return remove_stale_blobs(*doomed);
}

Result<void> check_recovered(const Snapshot& snapshot, std::uint64_t segment_size,
                             std::optional<std::uint64_t> file_len) {
  const Lsn ss = static_cast<Lsn>(segment_size);
  const auto base_of = [ss](Lsn lsn) { return lsn - lsn % ss; };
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
  const std::uint64_t segments =
      file_len ? (*file_len + segment_size - 1) / segment_size : std::numeric_limits<std::uint64_t>::max();
  // Segment index -> the base lsn that every fragment in it must share.
  std::map<std::uint64_t, Lsn> bases;
  if (snapshot.active_segment) {
    const LogOffset a = *snapshot.active_segment;
    if (a % segment_size != 0 || a / segment_size > segments ||
        static_cast<std::uint64_t>(base_of(stable)) < a) {
      VOSK_LOG(Error, kTarget, "active segment {} does not agree with stable lsn {} and the file", a, stable);
      return corruption();
    }
    bases[a / segment_size] = base_of(stable);
  }
  const auto check = [&](PageId pid, Lsn lsn, DiskPointer ptr) -> Result<void> {
    const LogOffset lid = ptr.lid();
    const std::uint64_t index = lid / segment_size;
    const bool placed = lsn >= 0 && lsn < stable && lid % segment_size >= SEG_HEADER_LEN &&
                        static_cast<Lsn>(lid % segment_size) == lsn % ss && static_cast<std::uint64_t>(lsn) >= lid &&
                        (index < segments || bases.contains(index));
    if (placed) {
      auto [it, inserted] = bases.emplace(index, base_of(lsn));
      if (inserted || it->second == base_of(lsn)) return {};
    }
    VOSK_LOG(Error, kTarget, "snapshot fragment of pid {} at lsn {} {:?} does not lie in the log", pid, lsn, ptr);
    return corruption();
  };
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

RecoveredSegments recovered_segments(const Snapshot& snapshot) {
  RecoveredSegments r{snapshot.stable_lsn, snapshot.active_segment, {}};
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& s = snapshot.pt[pid];
    if (s.is_present()) {
      const PageState::Present& p = s.present();
      r.fragments.push_back({pid, p.base.lsn, p.base.pointer, p.base.size});
      for (const SnapshotFragment& f : p.frags) r.fragments.push_back({pid, f.lsn, f.pointer, f.size});
    } else if (s.is_free()) {
      r.fragments.push_back({pid, s.free().lsn, s.free().pointer, MAX_MESSAGE_HEADER});
    } else {
      panic("tried to recover pagestate from a {:?}", s);
    }
  }
  return r;
}

namespace {

// What zeroing a segment's bytes [pos, zero_end) drops: the bytes that are not zero, and the
// messages from `pos` on that still pass their checks (after a damaged one, the next is
// searched byte by byte).
struct Leftover {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
};

Leftover leftover(std::span<const std::uint8_t> segment, LogOffset offset, Lsn segment_lsn, std::uint64_t pos,
                  std::uint64_t zero_end, const RunningConfig& config) {
  const std::uint64_t ss = config->segment_size;
  Leftover out;
  const std::size_t until = static_cast<std::size_t>(std::min<std::uint64_t>(zero_end, segment.size()));
  for (std::size_t i = 0; i < until; ++i) out.bytes += i >= pos && segment[i] != 0 ? 1 : 0;
  const SegmentNumber number = SegmentNumber::of(segment_lsn, ss);
  for (std::uint64_t at = std::max<std::uint64_t>(pos, SEG_HEADER_LEN); at <= ss - MINIMUM_SEGMENT_TAIL && at + 5 <= segment.size();) {
    const std::uint8_t kind = segment[static_cast<std::size_t>(at) + 4];
    auto len = kind == 0 || kind > 11 ? std::nullopt : intact_message_len(segment, offset + at, number, config);
    if (!len) {
      ++at;
      continue;
    }
    ++out.messages;
    at += *len;
  }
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
    VOSK_LOG(Trace, kTarget, "in advance_snapshot looking at item with pid {} lsn {} ptr {}", item->pid, item->lsn,
             item->ptr);
    if (item->dangling) dangling.emplace_back(item->pid, item->lsn);
    if (snapshot.stable_lsn && item->lsn < *snapshot.stable_lsn) {
      VOSK_LOG(Trace, kTarget, "continuing in advance_snapshot, lsn {} ptr {} stable_lsn Some({})", item->lsn,
               item->ptr, *snapshot.stable_lsn);
      continue;
    }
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
    case LogIter::Stop::Kind::Running:
    case LogIter::Stop::Kind::Segments:
    case LogIter::Stop::Kind::Bound:
      break;
  }

  // Where the log ends and where writing goes on. Everything is decided and checked before
  // anything is written: a log or snapshot that does not add up must not cost data.
  RecoveryPlan plan;
  const std::optional<Lsn> cur = iter.cur_lsn;
  if (!cur && snapshot.stable_lsn) {
    VOSK_LOG(Trace, kTarget,
             "no recovery progress happened since the last snapshot was generated, returning the previous one");
  } else if (!snapshot.stable_lsn && (!cur || *cur <= 0)) {
    VOSK_LOG(Trace, kTarget, "db is empty, returning default snapshot");
    if (snapshot != Snapshot{}) {
      VOSK_LOG(Error, kTarget, "expected snapshot to be Snapshot::default");
      return corruption();
    }
  } else {
    const Lsn c = *cur;
    const Lsn e = c % ssl;
    if ((e > 0 && e < static_cast<Lsn>(SEG_HEADER_LEN)) || (e == 0 && iter.segment_base)) {
      VOSK_LOG(Error, kTarget, "expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}", e, c);
      return corruption();
    }
    Lsn stable = c;
    std::optional<LogOffset> active;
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
  if ((n && old_stable && *n < *old_stable) || (!n && old_stable)) {
    VOSK_LOG(Error, kTarget, "unexpected corruption encountered in storage snapshot file");
    return corruption();
  }
  // A segment that was never loaded but lies below the stable lsn holds log that the
  // snapshot says is reflected; zeroing it as torn would lose it.
  if (n) {
    for (const auto& [lsn, lid] : iter.segments) {
      if (lsn < *n) {
        VOSK_LOG(Error, kTarget, "segment at lsn {} lid {} failed to load below the stable lsn {}", lsn, lid, *n);
        return corruption();
      }
    }
  }
  // A fragment that the recovered state still needs, whose blob file is gone.
  for (const auto& [pid, lsn] : dangling) {
    if (pid >= snapshot.pt.size() || !snapshot.pt[pid].is_present()) continue;
    const PageState::Present& p = snapshot.pt[pid].present();
    bool named = p.base.lsn == lsn;
    for (const SnapshotFragment& f : p.frags) named = named || f.lsn == lsn;
    if (named) {
      VOSK_LOG(Error, kTarget, "the blob file of pid {} at lsn {} is missing, and the page still needs it", pid, lsn);
      return unexpected(Error::corruption(DiskPointer::new_blob(0, lsn)));
    }
  }
  auto file_len = config.file()->len();
  if (!file_len) return unexpected(std::move(file_len).error());
  if (auto r = check_recovered(snapshot, ss, *file_len); !r) return unexpected(std::move(r).error());

  // The segments after the end: what they drop is counted from their bytes, read now so
  // that no read is left for after the first write.
  std::vector<std::uint8_t> bytes(ss);
  for (const auto& [lsn, lid] : iter.segments) {
    auto got = pread_exact_or_eof(*config.file(), bytes, lid);
    if (!got) return unexpected(std::move(got).error());
    const Leftover left = leftover(std::span<const std::uint8_t>(bytes).first(*got), lid, lsn, 0, ss, config);
    plan.dropped_bytes += left.bytes;
    plan.dropped_messages += left.messages;
    plan.torn_segments.emplace_back(lsn, lid);
  }
  if (n) {
    auto stale = stale_blob_files(config.config(), *n);
    if (!stale) return unexpected(std::move(stale).error());
    plan.stale_blobs = std::move(*stale);
  }
  plan.write_snapshot = n && (!old_stable || *n > *old_stable);
  plan.snapshot = std::move(snapshot);
  return plan;
}

Result<RecoveryPlan> plan_from_files(Snapshot snapshot, const RunningConfig& config) {
  const Lsn ss = static_cast<Lsn>(config->segment_size);
  const Lsn stable = snapshot.stable_lsn.value_or(0);
  const Lsn base = stable - stable % ss;
  auto scanned = scan_segment_headers(base, config);
  if (!scanned) return unexpected(std::move(scanned).error());
  const Lsn proven = proven_stable_lsn(snapshot.stable_lsn, *scanned);
  if (auto d = check_damaged_headers(*scanned, proven); !d) return unexpected(std::move(d).error());
  auto end = clean_tail_tears(scanned->max_header_stable_lsn, scanned->ordering, config, proven);
  if (!end) return unexpected(std::move(end).error());
  LogIter iter = segment_iter_from(base, scanned->ordering, *end, config, proven);
  return plan_recovery(std::move(iter), std::move(snapshot), config);
}

Result<void> carry_out_recovery(const RecoveryPlan& plan, const RunningConfig& config) {
  const File& file = *config.file();
  const std::optional<Lsn> n = plan.snapshot.stable_lsn;
  if (plan.dropped_bytes != 0 || plan.dropped_messages != 0 || !plan.stale_blobs.empty()) {
    VOSK_LOG(Warn, kTarget,
             "the log now ends at lsn {}: cutting a torn tail of {} bytes and {} intact messages after it, and {} "
             "blob files",
             n.value_or(0), plan.dropped_bytes, plan.dropped_messages, plan.stale_blobs.size());
  }
  if (plan.zero_from) {
    const Lsn stable = *n;
    const LogOffset segment = *plan.snapshot.active_segment;
    VOSK_LOG(Debug, kTarget, "zeroing the end of the recovered segment at lsn {} between lids {} and {}",
             stable - stable % static_cast<Lsn>(config->segment_size), *plan.zero_from,
             segment + config->segment_size - 1);
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(plan.zero_len), 0);
    if (auto w = file.pwrite_all(zeros, *plan.zero_from); !w) return unexpected(std::move(w).error());
    if (auto s = file.sync_all(); !s) return unexpected(std::move(s).error());
  }
  if (plan.write_snapshot) {
    // The snapshot says that the log below its stable lsn is reflected: that log must be
    // durable before it does, whoever wrote it last.
    if (!config->temporary) {
      if (auto s = file.sync_data(); !s) return unexpected(std::move(s).error());
    }
    if (auto w = write_snapshot(config.config(), plan.snapshot); !w) return unexpected(std::move(w).error());
  }
  std::vector<std::uint8_t> segment_zeros;
  for (const auto& [lsn, lid] : plan.torn_segments) {
    VOSK_LOG(Debug, kTarget, "zeroing torn segment at lsn {} lid {}", lsn, lid);
    segment_zeros.resize(config->segment_size, 0);
    if (auto w = file.pwrite_all(segment_zeros, lid); !w) return unexpected(std::move(w).error());
    if (!config->temporary) {
      if (auto s = file.sync_all(); !s) return unexpected(std::move(s).error());
    }
  }
  return remove_stale_blobs(plan.stale_blobs);
}

Result<Snapshot> advance_snapshot(LogIter iter, Snapshot snapshot, const RunningConfig& config) {
  auto plan = plan_recovery(std::move(iter), std::move(snapshot), config);
  if (!plan) return unexpected(std::move(plan).error());
  if (auto r = carry_out_recovery(*plan, config); !r) return unexpected(std::move(r).error());
  return std::move(plan->snapshot);
}

}  // namespace vosk
