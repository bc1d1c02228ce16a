// The snapshot: for every page id, where the fragments of that page lie in the log (or that
// the page is free), as of one point of the log, the snapshot's stable lsn. A database
// starts from its newest snapshot file and applies only the log that follows it
// (`plan_from_files` and `carry_out_recovery`, recovery.h), then writes a new snapshot file
// when that made progress; a clean close writes one too.
//
// The file, "snap." + the stable lsn (0 when absent) as 16 upper-case hex digits, in the
// database directory; all integers little-endian:
//   [8]      stable lsn code: 0 absent, x + 1 for x >= 0, x itself for x < 0
//   varint   active segment: 0 absent, x + 1 for an offset x
//   ...      one PageState per page id from 0 up, to the end of the data (no count):
//              Present: tag 1 + #frags (1..255), then (lsn [8], DiskPointer, size varint)
//                       for the base and for each frag
//              Free:    tag 0, lsn [8], DiskPointer
//   [8]      data length (the bytes above; not checked when read)
//   [4]      CRC-32 of the data, as computed
// A file is written as "<name>.generating", synced, renamed to its name, and the directory
// is synced before older snapshot files are removed, so a crash at any point leaves either
// the old snapshot or the new one in place, never neither.
//
// Only names of exactly that form are snapshot files: another file that happens to begin
// with "snap." is neither read nor removed.
//
// Errors: file-system failures are Io as the system reported them; a snapshot that is too
// short, fails its checksum or does not decode is Corruption without a location (and the
// database does not open; nothing falls back to an older file). Log target
// `vosk::pagecache::snapshot` (blob cleanup: `vosk::pagecache::blob_io`).
//
// Threads: everything here runs on the thread that opens the database, before anything
// else touches the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/debug_format.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"
#include "engine/src/pagecache/disk_pointer.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/src/pagecache/segment.h"

namespace vosk {

// One fragment of a page in the log: its lsn, where it lies, its length in the log.
struct SnapshotFragment {
  Lsn lsn = 0;
  DiskPointer pointer = DiskPointer::new_inline(0);
  std::uint64_t size = 0;
  friend bool operator==(const SnapshotFragment&, const SnapshotFragment&) = default;
};

class PageState {
 public:
  // The newest Replace and the Links on top of it, in lsn order.
  struct Present {
    SnapshotFragment base;
    std::vector<SnapshotFragment> frags;
    friend bool operator==(const Present&, const Present&) = default;
  };
  // The lsn and pointer of the Free message.
  struct Free {
    Lsn lsn = 0;
    DiskPointer pointer = DiskPointer::new_inline(0);
    friend bool operator==(const Free&, const Free&) = default;
  };
  // A page id below the highest seen one that was not (yet) seen. Memory only.
  struct Uninitialized {
    friend bool operator==(Uninitialized, Uninitialized) = default;
  };
  using Variant = std::variant<Present, Free, Uninitialized>;

  PageState() : v_(Uninitialized{}) {}
  PageState(Present p) : v_(std::move(p)) {}  // NOLINT: a state is one of its variants
  PageState(Free f) : v_(f) {}                // NOLINT
  PageState(Uninitialized u) : v_(u) {}       // NOLINT

  bool is_present() const { return std::holds_alternative<Present>(v_); }
  bool is_free() const { return std::holds_alternative<Free>(v_); }
  bool is_uninitialized() const { return std::holds_alternative<Uninitialized>(v_); }
  const Present& present() const { return std::get<Present>(v_); }
  Present& present() { return std::get<Present>(v_); }
  const Free& free() const { return std::get<Free>(v_); }
  const Variant& variant() const { return v_; }

  friend bool operator==(const PageState&, const PageState&) = default;
  // Present { base: (20, Inline(20), 11), frags: [] }, Free(40, Inline(40)), Uninitialized
  std::string debug() const;

 private:
  Variant v_;
};

struct Snapshot {
  // The log is reflected up to (not including) this lsn; absent when there never was a log.
  std::optional<Lsn> stable_lsn;
  // The start offset of the segment in which writing continues, when it still has room.
  std::optional<LogOffset> active_segment;
  // Indexed by page id.
  std::vector<PageState> pt;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  // The data part of the file (without length and checksum). An Uninitialized entry panics
  // ("tried to serialize ..."), as does a Present entry with more than 254 frags.
  std::vector<std::uint8_t> serialize() const;
  // Decodes the data part; Corruption without a location when it does not decode. Frags of
  // a Present entry stop early, without error, where the data ends.
  static Result<Snapshot> deserialize(Bytes data);

  // One step of the log's application: the message of `kind` for `pid` at `lsn`.
  // Corruption for a kind that is never applied (Skip, Corrupted) or a dangling link whose
  // own placeholder is not where it should be.
  Result<void> apply(LogKind kind, PageId pid, Lsn lsn, DiskPointer pointer, std::uint64_t size);

  // Snapshot { stable_lsn: Some(20), active_segment: None, pt: [..] }
  std::string debug() const;
};

// "snap." + 16 upper-case hex digits of the lsn (0 when absent).
std::string snapshot_file_name(std::optional<Lsn> stable_lsn);
// Whether `name` is exactly of that form.
bool is_snapshot_file_name(std::string_view name);

// The snapshot files of the database directory, in directory order (the directory is
// created when it does not exist). ".generating" temporaries and other files are not listed.
Result<std::vector<std::filesystem::path>> list_snapshot_files(const Config& config);

// The newest snapshot (the highest stable lsn), or the default one when there is none.
Result<Snapshot> read_snapshot(const Config& config);

// Writes `snapshot` through its temporary file (synced, renamed, directory synced), then
// removes every older snapshot file (best effort, warnings only).
Result<void> write_snapshot(const Config& config, const Snapshot& snapshot);

// The content of the system pages of a snapshot, read before recovery writes anything; a
// page the snapshot does not have stays empty.
struct SystemPages {
  std::optional<Update> meta;
  std::optional<Update> counter;
};

// Installs one page-table entry per page of `snapshot` into the empty table of `pc`: the
// system pages with their content read by read_system_pages, tree pages paged out, free
// pages free and on the free list; every cache info with ts 0.
Result<void> load_snapshot(PageCache& pc, const Snapshot& snapshot, SystemPages system);

// The accountant's view of a snapshot: every fragment in page order (a free page's record
// with 32 bytes). An Uninitialized entry panics ("tried to recover pagestate from a ...").
RecoveredSegments recovered_segments(const Snapshot& snapshot);

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::PageState);
VOSK_DEBUG_FORMATTER(vosk::Snapshot);
