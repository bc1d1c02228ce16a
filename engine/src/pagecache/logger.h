// Log: the engine's handle of its log, the io buffers and the running configuration.
//
// `reserve` is the claim: it takes a slice of the current io buffer for one message of a
// page (one compare-and-swap on the buffer's header word in the common case; otherwise it
// backs off by spinning with the pause hint, then by yielding) and writes the message
// header with a zero crc. The caller fills the body and completes or aborts the returned
// Reservation. A claim that finds the buffer too full seals it (as maxed) and moves on to
// the next segment. Every claim attempt first checks the database's fatal error and returns
// it if one is stored.
//
// `flush` makes everything reserved so far durable and returns how many lsns became stable
// during the call, or the fatal error:
// while the database holds a fatal error, every flush returns it, also one that finds
// nothing new to make durable.
//
// Threads: any number of threads may reserve, complete and flush at once. A Log is a pair
// of shared handles and is copied freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/src/config.h"
#include "engine/src/debug_format.h"
#include "engine/src/epoch.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/src/pagecache/reservation.h"
#include "engine/src/pagecache/segment.h"

namespace vosk {

class Log {
 public:
  Log(std::shared_ptr<IoBufs> iobufs, RunningConfig config) : iobufs(std::move(iobufs)), config(std::move(config)) {}

  // Starts the io buffers on `sa` (fresh, or rebuilt by SegmentAccountant::start).
  static Result<Log> start(RunningConfig config, std::unique_ptr<SegmentAccountant> sa,
                           Arc<SegmentCleanQueue> clean_queue, RecoveredLogPosition position);

  // Claims an inline message of `body_len` bytes for `pid`; its header is written.
  Result<Reservation> reserve(PageId pid, MessageKind kind, std::uint64_t body_len, const epoch::Guard& guard);
  // Claims a blob pointer message (8-byte body, written here). Without `existing` the blob
  // is the new one named by the reservation's own lsn, which the caller then writes; with
  // it, the message re-logs the pointer of that existing blob, which an abort keeps.
  Result<Reservation> reserve_blob(PageId pid, MessageKind kind, std::optional<Lsn> existing,
                                   const epoch::Guard& guard);

  Result<std::uint64_t> flush();
  Result<std::uint64_t> make_stable(Lsn lsn) { return iobufs->make_stable(lsn, false); }

  // Log { iobufs: IoBufs { buf: 0x... }, config: RunningConfig { .. } }
  std::string debug() const;

  std::shared_ptr<IoBufs> iobufs;
  RunningConfig config;

 private:
  Result<Reservation> claim(PageId pid, MessageKind kind, std::uint64_t body_len, bool is_blob,
                            std::optional<Lsn> existing_blob, const epoch::Guard& guard);
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Log);
