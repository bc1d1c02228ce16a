/*
 * Writes, reads and deletes one blob file per lsn through the database's FileIo, in the layout of
 * checksum, kind byte, then data. encode_blob builds those bytes, and write_blob puts them into a
 * newly created file, then syncs the file and after that its folder. read_blob reads the four
 * checksum bytes, the kind byte and the rest of the file in separate steps, then recomputes the
 * checksum before it returns the kind and data. Writer and reader share one checksum helper, so
 * both cover the same bytes.
 */
#include "engine/src/pagecache/blob_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/src/escape.h"
#include "engine/src/crc32.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/file_io.h"

namespace vosk {
namespace {

constexpr std::string_view kTarget = "vosk::pagecache::blob_io";

// The CRC runs over the kind byte first and then the data, which are exactly the file's bytes from
// offset 4 to the end, so a changed kind byte also fails the check.
std::uint32_t blob_crc(std::uint8_t kind, Bytes data) {
  return crc32_update(crc32(std::span<const std::uint8_t>(&kind, 1)), data);
}

}  // namespace

std::vector<std::uint8_t> encode_blob(MessageKind kind, Bytes data) {
  // There are five header bytes, four of checksum and one of kind, so empty data still gives a
  // five-byte file.
  std::vector<std::uint8_t> out(5 + data.size());
  std::uint8_t k = message_kind_byte(kind);
  std::uint32_t crc = blob_crc(k, data);
  // The checksum is stored little-endian, with byte i holding bits 8i to 8i+7; for example, a CRC
  // of 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  out[4] = k;
  if (!data.empty()) std::memcpy(out.data() + 5, data.data(), data.size());
  return out;
}

Result<void> write_blob(const RunningConfig& config, Lsn lsn, MessageKind kind, Bytes data) {
  auto path = config.blob_path(lsn);
  auto file = File::open(config.file_io(), path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return unexpected(std::move(file).error());
  auto bytes = encode_blob(kind, data);
  if (auto r = file->pwrite_all(bytes, 0); !r) return r;
  if (auto r = file->sync_all(); !r) return r;
  *file = File();
  // The new entry in blobs survives a crash only after this folder sync; the file sync above
  // covers only the contents.
  if (auto r = sync_directory(config.file_io(), path.parent_path()); !r) return r;
  VOSK_LOG(Trace, kTarget, "successfully wrote blob at {}", narvo::debug_quoted(path.string()));
  return {};
}

Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(const RunningConfig& config, Lsn lsn) {
  auto file = File::open(config.file_io(), config.blob_path(lsn), O_RDONLY);
  if (!file) {
    VOSK_LOG(Debug, kTarget, "failed to open file for blob read at {}: {:?}", lsn, file.error().io_error());
    return unexpected(std::move(file).error());
  }
  std::uint8_t head[4];
  std::uint8_t kind = 0;
  auto r = file->pread_exact(head, 0);
  // The kind byte is read only after all four checksum bytes arrived, so a file shorter than five
  // bytes ends as an UnexpectedEof error.
  if (r) r = file->pread_exact(std::span<std::uint8_t>(&kind, 1), 4);
  if (!r) {
    VOSK_LOG(Debug, kTarget, "failed to read the initial CRC bytes in the blob at {}: {:?}", lsn,
             r.error().io_error());
    return unexpected(std::move(r).error());
  }
  // Everything after the header is data, because the layout has no length field; read_from reads
  // to whatever end the file has.
  auto data = file->read_from(5);
  if (!data) {
    VOSK_LOG(Debug, kTarget, "failed to read data after the CRC bytes in blob at {}: {:?}", lsn,
             data.error().io_error());
    return unexpected(std::move(data).error());
  }
  // Reassembles the little-endian checksum in the byte order that encode_blob wrote it.
  std::uint32_t stored = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
                         std::uint32_t{head[3]} << 24;
  if (blob_crc(kind, *data) != stored) {
    VOSK_LOG(Warn, kTarget, "blob {} failed crc check!", lsn);
    // The pointer's log offset is 0 because only the lsn is known here.
    return unexpected(Error::corruption(DiskPointer::new_blob(0, lsn)));
  }
  return std::pair{message_kind_from(kind), std::move(*data)};
}

Result<void> remove_blob(const RunningConfig& config, Lsn lsn) {
  auto path = config.blob_path(lsn);
  if (auto r = remove_path(config.file_io(), path); r) {
    VOSK_LOG(Trace, kTarget, "successfully removed blob at {}", narvo::debug_quoted(path.string()));
  } else {
    VOSK_LOG(Debug, kTarget, "removing blob at {} failed: {}", narvo::debug_quoted(path.string()),
             r.error().io_error().display());
  }
  // Success is returned whether or not the removal worked; the log line above is the only trace of
  // a failure.
  return {};
}

}  // namespace vosk
