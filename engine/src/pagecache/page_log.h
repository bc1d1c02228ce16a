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
// implements this (`page_log_of`); tests put a log with injectable failures in its place.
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
#include "engine/src/ivec.h"
#include "engine/src/pagecache/disk_pointer.h"
#include "engine/src/pagecache/header.h"

namespace vosk {

struct CacheInfo;

// One claimed message: header and body bytes reserved in the log for its owner to fill. The
// header is written (with a zero crc, filled in when the claim is finished), and so is the
// body of a blob pointer message. Finished exactly once by `complete` or `abort`; destroying
// an unfinished claim aborts it (a failure of that abort becomes the database's fatal
// error).
class LogClaim {
 public:
  LogClaim() = default;
  LogClaim(const LogClaim&) = delete;
  LogClaim& operator=(const LogClaim&) = delete;
  virtual ~LogClaim() = default;

  // Lsn of the message's first byte.
  virtual Lsn lsn() const = 0;
  // Inline(offset of the message in `db`), or Blob(that offset, the blob's lsn).
  virtual DiskPointer pointer() const = 0;
  // The whole message, and its body alone.
  virtual std::span<std::uint8_t> bytes() const = 0;
  virtual std::span<std::uint8_t> body() const = 0;

  // Writes the blob file of a new blob pointer message (named by this message's lsn; it must
  // not exist yet): checksum, kind and data. It is durable before the message counts as
  // stable; an abort removes it.
  virtual Result<void> write_blob(MessageKind kind, Bytes data) = 0;

  // The checksum is computed and the message becomes part of the log.
  virtual Result<void> complete() = 0;
  // The message is turned into a cancelled one; the blob file of a new blob pointer is
  // removed (one whose pointer was only re-logged is kept).
  virtual Result<void> abort() = 0;
};

class PageLog {
 public:
  PageLog() = default;
  PageLog(const PageLog&) = delete;
  PageLog& operator=(const PageLog&) = delete;
  virtual ~PageLog() = default;

  // Claims an inline message for page `pid` of `kind` whose body is `body_len` bytes.
  // Fails with the database's fatal error when one is stored.
  virtual Result<std::unique_ptr<LogClaim>> claim(PageId pid, MessageKind kind,
                                                  std::uint64_t body_len,
                                                  const epoch::Guard& guard) = 0;
  // Claims a blob pointer message: for a new blob (named by the message's own lsn, which the
  // caller then writes) without `existing`, or re-logging the pointer of the blob `existing`.
  virtual Result<std::unique_ptr<LogClaim>> claim_blob(PageId pid, MessageKind kind,
                                                       std::optional<Lsn> existing,
                                                       const epoch::Guard& guard) = 0;

  // The accountant learns that `new_info` (at `lsn`) supersedes every fragment of `old`.
  virtual Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old,
                                    const CacheInfo& new_info, const epoch::Guard& guard) = 0;
  // The accountant learns of a new link fragment. Queued; applied by the next holder of the
  // accountant's mutex.
  virtual void defer_mark_link(PageId pid, const CacheInfo& info, const epoch::Guard& guard) = 0;

  // One (page id, segment offset) to relocate out of a segment being cleaned, or none.
  virtual std::optional<std::pair<PageId, LogOffset>> pop_clean() = 0;

  // Waits until the byte at `lsn` is durable (partial durability: inside a written interval
  // or below the stable lsn); fails with the database's fatal error.
  virtual Result<void> make_stable(Lsn lsn) = 0;
};

class Log;

// The engine's log (io buffers, reservations, the segment accountant and its clean queue)
// as the page cache's PageLog.
std::unique_ptr<PageLog> page_log_of(Log log);

}  // namespace vosk
