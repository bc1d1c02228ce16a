// The fuzz target of a serialised value type T, for one input: decoding never reads past its
// input and fails only as Corruption, and a decoded value encodes to exactly serialized_size
// bytes that decode back to an equal value with nothing left over. A broken property aborts,
// which the fuzzer reports with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/src/serialization.h"

namespace vosk::testing {

template <class T>
int fuzz_round_trip(const std::uint8_t* data, std::size_t size) {
  ReadCursor in{Bytes(data, size)};
  auto value = deserialize<T>(in);
  if (!value) {
    if (!value.error().is_corruption()) std::abort();
    return 0;
  }
  auto bytes = serialize(*value);
  if (bytes.size() != serialized_size(*value)) std::abort();
  ReadCursor again{Bytes(bytes)};
  auto back = deserialize<T>(again);
  if (!back || !(*back == *value) || !again.empty()) std::abort();
  return 0;
}

}  // namespace vosk::testing
