/*
 * Formats a DiskPointer as Inline(offset) or Blob(offset, lsn).
 */
#include "engine/src/pagecache/disk_pointer.h"

#include <fmt/format.h>

namespace vosk {

std::string DiskPointer::debug() const {
  if (is_inline()) return fmt::format("Inline({})", offset_);
  return fmt::format("Blob({}, {})", offset_, lsn_);
}

}  // namespace vosk
