/*
 * Persists and restores the page table snapshot: the stable lsn, the active segment and, per page
 * id, a state that is Present (a base fragment plus later fragments), Free or Uninitialized.
 * During recovery `apply` folds log messages into the table. `serialize` and `deserialize` define
 * the byte layout. `write_snapshot` adds a length and CRC32 trailer, writes a temporary file,
 * syncs it, renames it into place, syncs the directory and only then removes other snapshot files.
 * `read_snapshot` loads the newest file and checks its checksum, and `recovered_segments` flattens
 * a snapshot into the fragment list the segment accountant starts from.
 */
#include "engine/src/pagecache/snapshot.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/src/panic.h"
#include "engine/src/crc32.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/serialization.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache::snapshot";
constexpr std::string_view kPrefix = "snap.";
constexpr std::string_view kGenerating = ".generating";
constexpr std::size_t kHexDigits = 16;
constexpr std::size_t kTrailer = 12;  // data length (8) + checksum (4)

Error io_of(const std::error_code& ec) { return io_error_from_errno(ec.value()); }

std::string fragment_debug(const SnapshotFragment& f) {
  return fmt::format("({}, {:?}, {})", f.lsn, f.pointer, f.size);
}

// Packs an optional lsn into one signed word so that "none" stays distinct: none gives 0, a
// non-negative lsn n gives n + 1, and a negative lsn is kept as is. For example 0 becomes 1, 41
// becomes 42 and -1 stays -1; `deserialize` undoes this by subtracting 1 only from positive codes.
std::int64_t lsn_code(std::optional<Lsn> lsn) {
  if (!lsn) return 0;
  return *lsn >= 0 ? *lsn + 1 : *lsn;
}

void put_i64(WriteCursor& out, std::int64_t v) { out.put_le(static_cast<std::uint64_t>(v), 8); }

// Must agree byte for byte with put_fragment, because `serialize` allocates exactly the summed
// length before writing: 8 bytes of lsn, the pointer's own serialized size and the varint of the
// size.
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
  // Fewer than two bytes left for the pointer is reported as corruption before the pointer is
  // decoded.
  if (in.remaining() < 2) return corruption();
  auto ptr = DiskPointer::deserialize(in);
  if (!ptr) return unexpected(std::move(ptr).error());
  auto size = varint_read(in);
  if (!size) return unexpected(std::move(size).error());
  return SnapshotFragment{static_cast<Lsn>(*lsn), *ptr, *size};
}

// The leading tag selects the state. Tag 0 is Free, followed by an lsn and a pointer. Any other
// tag n is Present: a base fragment followed by up to n - 1 further fragments, and the loop also
// stops when the input runs out.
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

// Works in two passes. The first computes the exact length so the buffer is allocated once, and
// the second writes into it. The active segment is stored as offset + 1 so that 0 can mean none.
std::vector<std::uint8_t> Snapshot::serialize() const {
  const std::uint64_t active = active_segment ? *active_segment + 1 : 0;
  std::uint64_t len = 8 + varint_size(active);
  for (const PageState& s : pt) {
    if (s.is_present()) {
      const PageState::Present& p = s.present();
      // The tag byte is 1 + the fragment count and 0 is reserved for Free, so 254 extra fragments
      // (tag 255) is the most one byte can carry.
      if (p.frags.size() > 254) panic("tried to serialize a PageState::Present with {} frags", p.frags.size());
      len += 1 + fragment_size(p.base);
      for (const SnapshotFragment& f : p.frags) len += fragment_size(f);
    } else if (s.is_free()) {
      len += 1 + 8 + s.free().pointer.serialized_size();
    } else {
      // Uninitialized entries have no encoding, so a table with gaps cannot be serialized.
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

// Page states are read until the input is empty, so each state's position in `pt` is its page id.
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

// Grows the table when the page id lies beyond it; `extended` remembers that so a dropped Link can
// undo the growth.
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
    // A Replace discards all earlier fragments of the page: the new one becomes the sole base.
    case LogKind::Replace:
      VOSK_LOG(Trace, kTarget, "compact of pid {} at ptr {} lsn {}", pid, pointer, lsn);
      entry = PageState::Present{item, {}};
      return {};
    case LogKind::Link:
      if (entry.is_present()) {
        VOSK_LOG(Trace, kTarget, "append of pid {} at lid {} lsn {}", pid, pointer, lsn);
        PageState::Present& p = entry.present();
        // Only a fragment newer than the last one kept is appended. For example, with a base at
        // lsn 10 and a fragment at 20, a Link at lsn 15 or 20 is ignored, so replayed messages do
        // not duplicate fragments.
        const Lsn last = p.frags.empty() ? p.base.lsn : p.frags.back().lsn;
        if (lsn > last) {
          p.frags.push_back(item);
        } else {
          VOSK_LOG(Debug, kTarget, "skipping merging item {} into existing PageState::Present({:?})",
                   fmt::format("({}, {}, {:?}, {})", pid, lsn, pointer, size), entry);
        }
      } else {
        VOSK_LOG(Trace, kTarget, "skipping dangling append of pid {} at lid {} lsn {}", pid, pointer, lsn);
        // A Link to a page that is not Present is dropped. If the table was grown just for it, its
        // last entry is that page's and must still be Uninitialized; it is popped so the table
        // does not end in an uninitialized state.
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

// "snap." followed by 16 uppercase hex digits of the lsn taken as unsigned; stable lsn 255 gives
// snap.00000000000000FF. No stable lsn gives the same name as lsn 0.
std::string snapshot_file_name(std::optional<Lsn> stable_lsn) {
  return fmt::format("{}{:016X}", kPrefix, static_cast<std::uint64_t>(stable_lsn.value_or(0)));
}

bool is_snapshot_file_name(std::string_view name) {
  // Accepts only names exactly of the form snapshot_file_name produces, which also excludes the
  // ".generating" temporary files.
  if (name.size() != kPrefix.size() + kHexDigits || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

Result<std::vector<std::filesystem::path>> list_snapshot_files(const Config& config) {
  const std::filesystem::path dir = config.get_path();
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  // If the directory cannot be examined, it is created durably before being listed.
  if (ec) {
    ec.clear();
    if (auto made = create_directories_durably(config->file_io, dir); !made) return unexpected(std::move(made).error());
  }
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return unexpected(io_of(ec));
  std::vector<std::filesystem::path> out;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    // An error while advancing stops the listing and is returned below instead of a partial list.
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
  // With no snapshot file, recovery starts from an empty default Snapshot.
  if (files->empty()) {
    VOSK_LOG(Debug, kTarget, "no previous snapshot found");
    return Snapshot{};
  }
  // Fixed-width hex names sort lexically in the order of their encoded unsigned lsn, so the last
  // one is the newest.
  std::sort(files->begin(), files->end());
  const std::filesystem::path& newest = files->back();
  auto f = File::open(config->file_io, newest, O_RDONLY);
  if (!f) return unexpected(std::move(f).error());
  auto bytes = f->read_from(0);
  if (!bytes) return unexpected(std::move(bytes).error());
  // The last 12 bytes are the trailer (8-byte length, then the 4-byte CRC, both little-endian).
  // Only the CRC is checked: a 112-byte file has 100 data bytes and its CRC in bytes 108 to 111.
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

// Order matters: the data is synced before the rename, so the final name never refers to a partial
// file, and the directory is synced before older snapshots are removed.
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

  if (auto made = create_directories_durably(config->file_io, temp.parent_path()); !made) return made;
  {
    // The block limits the handle's scope so the temporary file is done with before it is renamed.
    auto f = File::open(config->file_io, temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) return unexpected(std::move(f).error());
    if (auto w = f->pwrite_all(bytes, 0); !w) return w;
    if (auto s = f->sync_all(); !s) return s;
  }
  VOSK_LOG(Trace, kTarget, "wrote snapshot to {}", temp.string());
  if (auto r = rename_path(config->file_io, temp, final_path); !r) return r;
  VOSK_LOG(Trace, kTarget, "renamed snapshot to {}", final_path.string());
  // The new name must be durable before any older snapshot goes: otherwise a crash could
  // leave the directory with the old files removed and the new one not yet in it.
  if (auto s = sync_directory(config->file_io, dir); !s) return s;

  auto files = list_snapshot_files(config);
  if (!files) return unexpected(std::move(files).error());
  for (const std::filesystem::path& p : *files) {
    if (p.filename() == final_path.filename()) continue;
    VOSK_LOG(Debug, kTarget, "removing old snapshot file {:?}", p.string());
    // Failing to remove an old snapshot is only logged and does not fail the write. ENOENT is
    // ignored because the file is already gone.
    if (auto r = remove_path(config->file_io, p); !r && r.error().io_error().raw_os_error() != ENOENT) {
      VOSK_LOG(Warn, kTarget, "failed to remove old snapshot file, maybe snapshot race? {}",
               r.error().io_error().display());
    }
  }
  return {};
}

// Emits fragments in page order: each Present page gives its base then its later fragments, and a
// Free page gives one fragment of MAX_MESSAGE_HEADER bytes for its free record. An Uninitialized
// entry panics.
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

}  // namespace vosk
