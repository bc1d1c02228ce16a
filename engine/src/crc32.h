// CRC-32 with the IEEE polynomial (reflected, initial value all ones, final complement),
// the checksum of every file the engine writes: `conf`, segment and message headers, blob
// files and snapshots.
//
// Both functions hand the whole slice to libdeflate's libdeflate_crc32 in one call (never
// byte by byte), which folds large bodies with carry-less multiplication where the
// processor has it. Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vosk {

// The checksum of `bytes` alone.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Continues a checksum: crc32_update(crc32(a), b) == crc32(a followed by b).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vosk
