// StoreReader: what the node serves to its peers from its local store, the file index and
// the chunks, seen from the reading side.
//
// The local store (the engine's database holding the index plus the chunk directory)
// implements it; the network task holds one shared, const instance for its whole run and
// calls it on its own worker thread, one call at a time, while its loop waits. An
// implementation may block the calling thread (disk reads) but must not keep it long
// beyond the read itself, and must allow calls from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/error.h"
#include "core/src/records.h"
#include "engine/src/expected.h"

namespace narvo::core {

class StoreReader {
 public:
  virtual ~StoreReader() = default;

  // Every FileEntry of the index, in key order (the bytewise order of the paths); an empty
  // index is an empty list. The first failure ends the listing and is returned alone
  // (Database for the engine, Serialization for a record that is not a FileEntry).
  virtual vosk::Expected<std::vector<FileEntry>, CoreError> list_files() const = 0;

  // The bytes of the chunk `id` when it holds at most `max_size` bytes; nullopt when it is
  // larger, and then no more than `max_size` + 1 of its bytes were ever held in memory.
  // ChunkNotFound (with the id's 64 hexadecimal digits) when there is no such chunk, Io
  // when it exists but cannot be read.
  virtual vosk::Expected<std::optional<std::vector<std::uint8_t>>, CoreError> get_chunk(const ChunkId& id,
                                                                                      std::size_t max_size) const = 0;
};

}  // namespace narvo::core
