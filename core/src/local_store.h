// Store: the node's local store, the file index in the engine's database `index.db` and the
// chunk files under `data`, both in the data directory. The daemon only reads it.
//
// The index is every entry of the database's default tree whose key lies from "file:"
// (included) up to "file;" (excluded), that is every key that begins with "file:"; each
// value is the JSON of a FileEntry. Other keys of the tree are ignored. The chunk with id H
// is the file data/<first two hex digits>/<64 hex digits of H>.
//
// A Store is copied freely: copies share the open database, which closes (flushing the
// engine and joining its flusher thread) when the last copy goes. Nothing is cached between
// calls, and nothing here logs, retries or writes to the store.
//
// Threads: list_files and get_chunk may run on any threads at once.
#pragma once

#include <filesystem>

#include "core/src/chunk_files.h"
#include "core/src/store.h"
#include "engine/src/db.h"

namespace narvo::core {

class Store final : public StoreReader {
 public:
  // Opens the store of the data directory (data_dir()): creates `data` and its missing
  // parents (mode 0777 before the umask; an existing directory is fine), then opens
  // `index.db` with the engine's default configuration and that path. Io when the
  // directory cannot be created; Database with the engine's error when opening fails.
  static Expected<Store, CoreError> open();
  // The same in the data directory `dir`.
  static Expected<Store, CoreError> open_in(const std::filesystem::path& dir);

  Expected<std::vector<FileEntry>, CoreError> list_files() const override;
  // One iteration step of the engine per entry.
  std::unique_ptr<FileCursor> files() const override;
  Expected<std::optional<std::vector<std::uint8_t>>, CoreError> get_chunk(const ChunkId& id,
                                                                              std::size_t max_size) const override;
  // The engine's page cache (Database with the engine's error, should it fail).
  Expected<void, CoreError> release_cache() const override;

  const std::filesystem::path& chunks_dir() const { return chunks_.dir(); }
  const vosk::Db& database() const { return database_; }

 private:
  Store(std::filesystem::path chunks_dir, vosk::Db db) : chunks_(std::move(chunks_dir)), database_(std::move(db)) {}

  ChunkFiles chunks_;
  vosk::Db database_;
};

}  // namespace narvo::core
