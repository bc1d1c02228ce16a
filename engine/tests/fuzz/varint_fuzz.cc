// Decodes engine varints from arbitrary bytes: the reader never reads past its input, and a
// decoded value re-encodes in its shortest form to a value that decodes the same.
#include <cstdint>
#include <cstdlib>

#include "engine/src/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vosk::ReadCursor in{vosk::Bytes(data, size)};
  while (!in.empty()) {
    std::size_t before = in.remaining();
    auto v = vosk::varint_read(in);
    if (!v) break;
    std::size_t used = before - in.remaining();
    auto bytes = vosk::serialize(*v);
    if (bytes.size() != vosk::varint_size(*v) || bytes.size() > used) std::abort();
    auto back = vosk::deserialize<std::uint64_t>(vosk::Bytes(bytes));
    if (!back || *back != *v) std::abort();
  }
  return 0;
}
