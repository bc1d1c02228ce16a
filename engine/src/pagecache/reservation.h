// Reservation: a writer's claim of one message in an io buffer (iobuf.h), owned by that
// writer until it completes or aborts it, exactly once.
//
// The claim (Log::reserve, logger.h) has already written the message header with a zero
// crc; the writer fills the body (`body()`), then calls `complete` (the crc is computed and
// the message becomes part of the log) or `abort` (the kind byte becomes Canceled, the crc
// is computed over the header with that kind, the body keeps whatever was written, and a
// blob the message pointed to is removed unless the message only re-logged an existing
// blob). A Reservation destroyed unfinished aborts itself; an error of that abort becomes
// the database's fatal error. Finishing twice panics with
// "flushing already-flushed reservation!".
//
// While it lives, the reservation keeps the window from being written (it counts as one of
// its writers), so fill it promptly. Being counted as a writer is also what keeps the window
// and its IoBufs alive (iobuf.h): the reservation holds no reference of its own, so a claim
// writes no shared reference count. Move-only; used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/disk_pointer.h"
#include "engine/src/pagecache/iobuf.h"

namespace vosk {

class Reservation {
 public:
  // `iobuf` is the window in which this claim was just counted as a writer.
  Reservation(IoBufs* iobufs, IoBuf* iobuf, std::span<std::uint8_t> buf, std::size_t header_len, DiskPointer pointer,
              Lsn lsn, bool blob_rewrite);
  Reservation(Reservation&& o) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  // The whole message (header, then body) and the body alone.
  std::span<std::uint8_t> buf() const noexcept { return buf_; }
  std::span<std::uint8_t> body() const noexcept { return buf_.subspan(header_len_); }
  std::size_t header_len() const noexcept { return header_len_; }
  Lsn lsn() const noexcept { return lsn_; }
  DiskPointer pointer() const noexcept { return pointer_; }
  bool is_blob_rewrite() const noexcept { return blob_rewrite_; }

  // Writes the blob of a new blob pointer message: the file named by the reservation's lsn
  // is created (it must not exist yet; the old file stays untouched), filled with checksum,
  // kind and data, and closed without a sync, so that the other writers of the window do
  // not wait for the sync. `complete` makes it durable (file, then the `blobs` directory)
  // right after leaving the window, and the window's range is never marked stable before
  // that has succeeded; `abort` removes it. A failure leaves a created file in place.
  Result<void> write_blob(MessageKind kind, Bytes data);

  // Both return (lsn, pointer), or the fatal error when this exit had to start a write
  // (complete: or the error of syncing the blob, which also fails the window's write).
  Result<std::pair<Lsn, DiskPointer>> complete();
  Result<std::pair<Lsn, DiskPointer>> abort();

 private:
  Result<std::pair<Lsn, DiskPointer>> flush(bool valid);

  // Alive while this reservation is counted as a writer of the window, up to its exit.
  IoBufs* iobufs_;
  IoBuf* iobuf_;
  std::span<std::uint8_t> buf_;
  std::size_t header_len_;
  bool flushed_ = false;
  DiskPointer pointer_;
  Lsn lsn_;
  bool blob_rewrite_;
  bool blob_written_ = false;
};

}  // namespace vosk
