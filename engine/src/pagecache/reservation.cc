#include "engine/src/pagecache/reservation.h"

#include <fcntl.h>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/header.h"

namespace vosk {

using narvo::panic;

namespace {
constexpr std::string_view kTarget = "vosk::pagecache::reservation";
}  // namespace

Reservation::Reservation(IoBufs* iobufs, IoBuf* iobuf, std::span<std::uint8_t> buf, std::size_t header_len,
                         DiskPointer pointer, Lsn lsn, bool blob_rewrite)
    : iobufs_(iobufs),
      iobuf_(iobuf),
      buf_(buf),
      header_len_(header_len),
      pointer_(pointer),
      lsn_(lsn),
      blob_rewrite_(blob_rewrite) {}

Reservation::Reservation(Reservation&& o) noexcept
    : iobufs_(std::exchange(o.iobufs_, nullptr)),
      iobuf_(std::exchange(o.iobuf_, nullptr)),
      buf_(o.buf_),
      header_len_(o.header_len_),
      flushed_(std::exchange(o.flushed_, true)),
      pointer_(o.pointer_),
      lsn_(o.lsn_),
      blob_rewrite_(o.blob_rewrite_) {}

Reservation::~Reservation() {
  if (flushed_ || iobufs_ == nullptr) return;
  // The only error of an exit is the database's fatal error, already stored; the io
  // buffers may be gone after the exit, so they are not touched again.
  (void)flush(false);
}

Result<void> Reservation::write_blob(MessageKind kind, Bytes data) {
  if (!pointer_.is_blob() || blob_rewrite_ || blob_written_) panic("write_blob on a reservation without a new blob");
  auto file = File::open(iobufs_->config().file_io(), iobufs_->config().blob_path(pointer_.blob_lsn()),
                         O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return unexpected(std::move(file).error());
  if (auto r = file->pwrite_all(encode_blob(kind, data), 0); !r) return r;
  blob_written_ = true;
  return {};
}

Result<std::pair<Lsn, DiskPointer>> Reservation::complete() {
  std::shared_ptr<BlobSync> sync;
  std::filesystem::path path;
  std::shared_ptr<FileIo> io;
  if (blob_written_) {
    // Registered while this writer still holds the window, so its write waits for it.
    sync = std::make_shared<BlobSync>();
    iobuf_->add_blob_sync(sync);
    path = iobufs_->config().blob_path(pointer_.blob_lsn());
    io = iobufs_->config().file_io();
  }
  auto r = flush(true);
  if (sync) {
    Result<void> durable = [&]() -> Result<void> {
      auto file = File::open(io, path, O_RDONLY);
      if (!file) return unexpected(std::move(file).error());
      if (auto s = file->sync_all(); !s) return s;
      return sync_directory(io, path.parent_path());
    }();
    sync->done(durable);
    if (!durable && r) return unexpected(std::move(durable).error());
  }
  return r;
}

Result<std::pair<Lsn, DiskPointer>> Reservation::abort() {
  if (pointer_.is_blob() && !blob_rewrite_) {
    VOSK_LOG(Trace, kTarget, "removing blob for aborted reservation at lsn {}", pointer_);
    (void)remove_blob(iobufs_->config(), pointer_.blob_lsn());
  }
  return flush(false);
}

Result<std::pair<Lsn, DiskPointer>> Reservation::flush(bool valid) {
  if (flushed_) panic("flushing already-flushed reservation!");
  flushed_ = true;
  if (!valid) buf_[4] = message_kind_byte(MessageKind::Canceled);
  std::uint32_t crc = message_crc(buf_.first(header_len_), body());
  for (int i = 0; i < 4; ++i) buf_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  // The window may be written, and it and the io buffers freed, as soon as this exit leaves
  // the window without writers: nothing of them is touched after this call.
  IoBuf* iobuf = std::exchange(iobuf_, nullptr);
  auto r = std::exchange(iobufs_, nullptr)->exit_reservation(*iobuf, blob_written_ && valid);
  if (!r) return unexpected(std::move(r).error());
  return std::pair{lsn_, pointer_};
}

}  // namespace vosk
