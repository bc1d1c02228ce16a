// Decodes a Meta from arbitrary bytes: decoding never reads past its input, and a decoded
// value encodes to exactly serialized_size bytes that decode back to an equal value.
#include <cstddef>
#include <cstdint>

#include "engine/tests/support/round_trip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vosk::testing::fuzz_round_trip<vosk::Meta>(data, size);
}
