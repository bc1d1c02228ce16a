// The answers of this node to an admitted peer's GetIndex and GetChunks, built from the
// local store, and the size arithmetic that keeps each answer readable by the asking peer.
//
// A peer reads at most MAX_MESSAGE_SIZE bytes of a response and fails on a cut one, so an
// answer is never made larger than that:
//   - the index is answered whole or not at all: an index whose Index response would be
//     larger is answered with an Error saying so;
//   - chunks are answered in request order for as long as they fit: a chunk that would
//     push the response past the limit is left out as a missing one is, and later smaller
//     chunks may still follow. A chunk is read with a size bound taken from the room that is
//     left, so a chunk file larger than the limit is never read into memory.
//
// The store is read synchronously on the calling thread. Pure functions otherwise.
#pragma once

#include <cstddef>
#include <vector>

#include "core/src/records.h"
#include "core/src/store.h"
#include "sync/src/protocol.h"

namespace narvo::sync {

// The Error message for a listing without a store.
inline constexpr const char* kStoreNotAvailable = "Store not available";

// Index with every entry, or Error: the listing's CoreError message, "Store not available"
// without a store, or the index's size against `limit`.
SyncResponse answer_index(const core::StoreReader* store, std::size_t limit = MAX_MESSAGE_SIZE);

// Chunks with every chunk found (and fitting), in request order; a repeated id is answered
// each time it is asked. Missing and unreadable chunks are left out without a report.
// Error "Store not available" without a store.
SyncResponse answer_chunks(const core::StoreReader* store, const std::vector<core::ChunkId>& hashes,
                           std::size_t limit = MAX_MESSAGE_SIZE);

// Exact lengths of the compact JSON forms (as to_json writes them).
std::size_t json_size(const core::ChunkData& chunk);
std::size_t chunk_json_size(const core::ChunkId& id, const std::vector<std::uint8_t>& data);
std::size_t index_json_size(const std::vector<core::FileEntry>& entries);

}  // namespace narvo::sync
