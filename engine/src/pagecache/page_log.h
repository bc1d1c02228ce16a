// PageLog: what the page cache needs from the log, and nothing more.
//
// The page cache writes every fragment of a page as one message of the log: it claims the
// message's bytes, writes the header and the body into them, swaps the page-table entry, and
// then completes the claim (the message becomes part of the log) or aborts it (the message
// turns into a cancelled one that readers skip). After a won swap it tells the segment
// accountant which fragments the new one supersedes (a replace) or adds (a link), and every
// replace takes one entry from the segment clean queue. To read a fragment back it waits
// until the log is durable at the fragment's lsn and then reads the `db` file itself.
//
// The engine's log (the io buffers with their reservations and the segment accountant)
// implements this; tests put an in-memory log with injectable failures in its place.
//
// Threads: every member may be called from any thread at once; `claim` never blocks on a
// lock (it spins while the current buffer cannot take the message), `mark_replace` never
// waits for the accountant's mutex (it defers its work when the mutex is held), and only
// `make_stable` sleeps (until a flush makes the lsn durable).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/disk_pointer.h"
#include "engine/src/pagecache/header.h"

namespace vosk {

struct CacheInfo;

// How the body of a claimed message is stored.
enum class ClaimBody : std::uint8_t {
  Inline,       // the body is the serialised fragment
  Blob,         // the body is the 8-byte lsn of a new blob file, named by this message's lsn
  BlobRewrite,  // the body re-logs the lsn of a blob that exists: an abort keeps its file
};

// One claimed message: header and body bytes reserved in the log for its owner to fill.
// Finished exactly once by `complete` or `abort`; destroying an unfinished claim aborts it
// (a failure of that abort becomes the database's fatal error).
class LogClaim {
 public:
  LogClaim() = default;
  LogClaim(const LogClaim&) = delete;
  LogClaim& operator=(const LogClaim&) = delete;
  virtual ~LogClaim() = default;

  // Lsn of the message's first byte.
  virtual Lsn lsn() const = 0;
  // Offset of the message's first byte in `db`.
  virtual LogOffset offset() const = 0;
  // The segment the message lies in: lsn / segment_size.
  virtual SegmentNumber segment_number() const = 0;
  // The message's bytes: the header (crc left zero, filled in when finished), then the body.
  virtual std::span<std::uint8_t> bytes() = 0;

  // The checksum is computed and the message becomes part of the log.
  virtual Result<void> complete() = 0;
  // The message is turned into a cancelled one; for a `ClaimBody::Blob` claim the blob file
  // of this message's lsn is removed.
  virtual Result<void> abort() = 0;
};

class PageLog {
 public:
  PageLog() = default;
  PageLog(const PageLog&) = delete;
  PageLog& operator=(const PageLog&) = delete;
  virtual ~PageLog() = default;

  // Claims a message for page `pid` of `kind` whose body is `body_len` bytes (8 for the two
  // blob forms). Fails with the database's fatal error when one is stored.
  virtual Result<std::unique_ptr<LogClaim>> claim(PageId pid, MessageKind kind,
                                                  std::uint64_t body_len, ClaimBody body) = 0;

  // The accountant learns that `new_info` (at `lsn`) supersedes every fragment of `old`.
  virtual Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old,
                                    const CacheInfo& new_info, const epoch::Guard& guard) = 0;
  // The accountant learns of a new link fragment. Queued; applied by the next holder of the
  // accountant's mutex.
  virtual void defer_mark_link(PageId pid, const CacheInfo& info) = 0;

  // One (page id, segment offset) to relocate out of a segment being cleaned, or none.
  virtual std::optional<std::pair<PageId, LogOffset>> pop_clean() = 0;

  // Waits until the byte at `lsn` is durable (partial durability: inside a written interval
  // or below the stable lsn); fails with the database's fatal error.
  virtual Result<void> make_stable(Lsn lsn) = 0;
};

}  // namespace vosk
