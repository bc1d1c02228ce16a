// DiskPointer: where a stored page fragment lies.
//
// `Inline(offset)`: a message of the log at this offset of `db`. `Blob(offset, lsn)`: the
// log holds at this offset a message that refers to a blob file, named by the lsn.
// A plain value, freely copied.
//
// Encoding: tag byte 0 then the offset as an engine varint; or tag byte 1, the offset as a
// varint, then the lsn as 8 bytes little-endian two's complement.
//
// Formatting (`{}` and `{:?}` alike): Inline(4096), Blob(4096, 524308).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/src/expected.h"
#include "engine/src/debug_format.h"
#include "engine/src/ids.h"

namespace vosk {

class Error;
class ReadCursor;
class WriteCursor;

class DiskPointer {
 public:
  enum class Kind : std::uint8_t { Inline = 0, Blob = 1 };

  static constexpr DiskPointer new_inline(LogOffset offset) noexcept {
    return DiskPointer(Kind::Inline, offset, 0);
  }
  static constexpr DiskPointer new_blob(LogOffset offset, Lsn blob_lsn) noexcept {
    return DiskPointer(Kind::Blob, offset, blob_lsn);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_inline() const noexcept { return kind_ == Kind::Inline; }
  constexpr bool is_blob() const noexcept { return kind_ == Kind::Blob; }
  // The log offset of either form.
  constexpr LogOffset lid() const noexcept { return offset_; }
  // The blob's lsn; only meaningful for a Blob (0 for Inline).
  constexpr Lsn blob_lsn() const noexcept { return lsn_; }

  friend constexpr bool operator==(const DiskPointer& a, const DiskPointer& b) noexcept {
    return a.kind_ == b.kind_ && a.offset_ == b.offset_ && a.lsn_ == b.lsn_;
  }

  // Encoded size: 1 + varint size of the offset (+ 8 for Blob).
  std::uint64_t serialized_size() const noexcept;
  // Writes the encoding at the front of `out` and advances it; `out` must have room
  // (a short buffer is a broken invariant and panics).
  void serialize_into(WriteCursor& out) const;
  // Reads one encoding from the front of `in`. A tag other than 0 and 1, missing bytes, or
  // an empty input is Corruption without a location.
  static narvo::Expected<DiskPointer, Error> deserialize(ReadCursor& in);

  std::string debug() const;

 private:
  constexpr DiskPointer(Kind k, LogOffset o, Lsn l) noexcept : kind_(k), offset_(o), lsn_(l) {}
  Kind kind_;
  LogOffset offset_;
  Lsn lsn_;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::DiskPointer);
