// StoreReader: what the node serves to its peers from its local store, the file index and
// the chunks, seen from the reading side.
//
// The local store (the engine's database holding the index plus the chunk directory)
// implements it; the network task holds one shared, const instance for its whole run and
// calls it from the workers that build answers, several at once. An
// implementation may block the calling thread (disk reads) but must not keep it long
// beyond the read itself, and must allow calls from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/expected.h"
#include "core/src/error.h"
#include "core/src/records.h"
#include "engine/src/ivec.h"

namespace narvo::core {

// The index taken one entry at a time, in key order; it must not outlive its store.
class FileCursor {
 public:
  virtual ~FileCursor() = default;
  // The next entry; nullopt once the listing is complete. After an error the listing is
  // over (the caller stops).
  virtual std::optional<Expected<FileEntry, CoreError>> next() = 0;
  // The same step, the entry appended to `out` as the text write_json gives of it (and
  // nothing appended on an error or at the end). The default writes what next() read.
  virtual std::optional<Expected<void, CoreError>> next_json(std::string& out);
  // The same step for a caller that checks the entries elsewhere: the entry's text as the
  // store holds it is appended to `out` unchecked and kept in `stored`. It is the text that
  // next_json appends exactly when is_written_file_entry(stored) holds; when it does not,
  // the caller lists again with next_json. An empty `stored` means that what was appended
  // is already what next_json appends. The default is next_json.
  virtual std::optional<Expected<void, CoreError>> next_stored(std::string& out, vosk::IVec& stored) {
    stored = vosk::IVec();
    return next_json(out);
  }
};

class StoreReader {
 public:
  virtual ~StoreReader() = default;

  // The listing of list_files, one entry per call of its cursor, so that a caller need
  // not hold the whole index. The default takes list_files whole and hands it out.
  virtual std::unique_ptr<FileCursor> files() const;

  // Every FileEntry of the index, in key order (the bytewise order of the paths); an empty
  // index is an empty list. The first failure ends the listing and is returned alone
  // (Database for the engine, Serialization for a record that is not a FileEntry).
  virtual Expected<std::vector<FileEntry>, CoreError> list_files() const = 0;

  // The bytes of the chunk `id` when it holds at most `max_size` bytes; nullopt when it is
  // larger, and then no more than `max_size` + 1 of its bytes were ever held in memory.
  // ChunkNotFound (with the id's 64 hexadecimal digits) when there is no such chunk, Io
  // when it exists but cannot be read.
  virtual Expected<std::optional<std::vector<std::uint8_t>>, CoreError> get_chunk(const ChunkId& id,
                                                                                      std::size_t max_size) const = 0;

  // Gives back the memory the store holds only to be fast (its caches); what it stores is
  // unchanged, and it may be read meanwhile. The default holds none.
  virtual Expected<void, CoreError> release_cache() const { return {}; }
};

namespace detail {
class ListedFiles final : public FileCursor {
 public:
  explicit ListedFiles(Expected<std::vector<FileEntry>, CoreError> listed) : listed_(std::move(listed)) {}
  std::optional<Expected<FileEntry, CoreError>> next() override {
    if (done_) return std::nullopt;
    if (!listed_) {
      done_ = true;
      return Expected<FileEntry, CoreError>(unexpected(std::move(listed_).error()));
    }
    if (at_ == listed_->size()) return std::nullopt;
    return Expected<FileEntry, CoreError>(std::move((*listed_)[at_++]));
  }

 private:
  Expected<std::vector<FileEntry>, CoreError> listed_;
  std::size_t at_ = 0;
  bool done_ = false;
};
}  // namespace detail

inline std::optional<Expected<void, CoreError>> FileCursor::next_json(std::string& out) {
  auto entry = next();
  if (!entry) return std::nullopt;
  if (!*entry) return Expected<void, CoreError>(unexpected(std::move(*entry).error()));
  write_json(out, **entry);
  return Expected<void, CoreError>();
}

inline std::unique_ptr<FileCursor> StoreReader::files() const {
  return std::make_unique<detail::ListedFiles>(list_files());
}

}  // namespace narvo::core
