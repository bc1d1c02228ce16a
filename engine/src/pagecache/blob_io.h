// Blob files: page fragments too large for a log segment, one file each in `blobs`, named
// by the lsn of the log message that points to them (RunningConfig::blob_path).
//
// Layout, the whole file:
//   [0,4)  CRC-32 of bytes 4.. to the end, little-endian
//   [4]    the MessageKind byte of the fragment
//   [5,..) the serialised fragment, to the end of the file (no length field)
//
// `write_blob` makes the file durable before it returns: the file is synced, and so is the
// `blobs` directory that holds its new entry, because the log message that points to the
// blob may be made stable right after, and a stable pointer to a lost blob is lost data.
//
// Errors of the operating system come back as vosk::Error::Io unchanged (a missing blob is
// an Io error of ENOENT, which readers of the log treat as a dangling pointer); a checksum
// mismatch is Corruption at Blob(0, lsn). `remove_blob` never fails. Nothing is retried.
//
// Threads: any thread; different lsns never share a file.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"
#include "engine/src/pagecache/header.h"

namespace vosk {

// Creates the blob of `lsn` (the open fails with EEXIST if it exists; the old file stays
// untouched), writes checksum, kind and data, and syncs it and its directory. On failure
// a created file is left as it is; the writer decides what follows.
Result<void> write_blob(const RunningConfig& config, Lsn lsn, MessageKind kind, Bytes data);

// Reads the blob of `lsn`: its kind (a byte above 11 reads as Corrupted) and its data.
Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(const RunningConfig& config, Lsn lsn);

// Deletes the blob of `lsn`; a failure (a missing file included) is logged and dropped.
Result<void> remove_blob(const RunningConfig& config, Lsn lsn);

// The file content of a blob (checksum, kind, data).
std::vector<std::uint8_t> encode_blob(MessageKind kind, Bytes data);

}  // namespace vosk
