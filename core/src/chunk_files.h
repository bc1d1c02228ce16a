// ChunkFiles: the chunk files of the local store, read by chunk id.
//
// The chunk with id H is the file <chunks_dir>/<D>/<X>, where X is H as 64 lower-case
// hexadecimal digits and D their first two. A chunk file holds exactly the chunk's bytes.
// Nothing is cached: every read looks at the file system anew, so a chunk that another
// program adds or changes is seen by the next read. Nothing here writes or creates files.
//
// Plain value (a path); reads may run on any thread at once, without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/src/expected.h"
#include "core/src/error.h"
#include "core/src/records.h"

namespace narvo::core {

class ChunkFiles {
 public:
  explicit ChunkFiles(std::filesystem::path chunks_dir) : dir_(std::move(chunks_dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // <chunks_dir>/<first two digits>/<64 digits>.
  std::filesystem::path path_of(const ChunkId& id) const;

  // The chunk's bytes, or nullopt when the file holds more than `max_size` bytes (its size
  // is looked at before reading, and no more than `max_size` + 1 bytes are ever read, also
  // when the file grows meanwhile). ChunkNotFound with the 64 digits when the path's
  // metadata cannot be read (symbolic links followed); Io when the file cannot be opened
  // or read (a directory in its place, a missing permission). A file that would block
  // (a FIFO) is read without waiting: what it holds at that moment.
  Expected<std::optional<std::vector<std::uint8_t>>, CoreError> read(const ChunkId& id,
                                                                         std::size_t max_size) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace narvo::core
