/*
 * Computes CRC-32 through libdeflate; crc32 starts from zero, crc32_update continues.
 */
#include "engine/src/crc32.h"

#include <libdeflate.h>

namespace vosk {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  // An empty slice returns crc unchanged.
  if (bytes.empty()) return crc;
  return ::libdeflate_crc32(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept { return crc32_update(0, bytes); }

}  // namespace vosk
