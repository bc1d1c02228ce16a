// The engine's CRC-32 gives the IEEE checksum that every stored file already carries: the
// check value of the standard, the `conf` defaults, and the same value as a plain bitwise
// computation for every length and alignment that the table-driven and folding paths split
// input into.
#include "engine/src/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reflected polynomial 0xedb88320, initial value and final complement all ones.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> in) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t b : in) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xe8b7be43u},
      {"123456789", 0xcbf43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
      // The text of the default `conf` file, whose stored checksum every database carries.
      {"segment_size: 524288\nuse_compression: false\nversion: 0.34\n", 0xc1511976u},
  };
  for (const auto& c : cases) EXPECT_EQ(vosk::crc32(bytes(c.text)), c.crc) << c.text;
}

TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> buf(70000);
  std::uint32_t x = 7;
  for (auto& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::span<const std::uint8_t> all(buf);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t n = 0; n <= 300; ++n) {
      ASSERT_EQ(vosk::crc32(all.subspan(off, n)), bitwise_crc32(all.subspan(off, n))) << off << " " << n;
    }
  }
  for (std::size_t n : {4095u, 4096u, 65536u, 69993u}) {
    EXPECT_EQ(vosk::crc32(all.subspan(7, n)), bitwise_crc32(all.subspan(7, n))) << n;
  }
  // Continuing over a split gives the checksum of the whole.
  std::uint32_t whole = vosk::crc32(all.first(10000));
  for (std::size_t cut : {0u, 1u, 63u, 4096u, 10000u}) {
    EXPECT_EQ(vosk::crc32_update(vosk::crc32(all.first(cut)), all.subspan(cut, 10000 - cut)), whole) << cut;
  }
}

}  // namespace
