// Parses arbitrary bytes as the text of `conf` (with and without a 4-byte trailer cut off):
// the parser never reads past its input and fails only with Unsupported (text that is not
// UTF-8); settings it accepts survive a round trip through the text the engine writes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/src/config.h"

namespace {

void check(std::span<const std::uint8_t> text) {
  auto r = vosk::Config::read_config(text);
  if (!r) {
    if (r.error().kind() != vosk::Error::Kind::Unsupported) std::abort();
    return;
  }
  if (!r->has_value()) return;
  const vosk::PersistedConfig& p = **r;
  auto bytes = p.file_bytes();
  auto back = vosk::Config::read_config(std::span<const std::uint8_t>(bytes).first(bytes.size() - 4));
  if (!back || !back->has_value() || !(**back == p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  check(input);
  if (size > 4) check(input.first(size - 4));
  return 0;
}
