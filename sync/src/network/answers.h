// The answers of this node to an admitted peer's GetIndex and GetChunks, built from the
// local store straight into their JSON text, and the size arithmetic that keeps each
// answer readable by the asking peer.
//
// A peer reads at most MAX_MESSAGE_SIZE bytes of a response and fails on a cut one, so an
// answer is never made larger than its limit (MAX_MESSAGE_SIZE, or less when less was
// reserved for it):
//   - the index is answered whole or not at all: the listing stops as soon as its text
//     passes the limit, and the answer is then an Error saying so, holding no more than
//     the limit at any time;
//   - chunks are answered in request order for as long as they fit: a chunk that would
//     push the response past the limit is left out as a missing one is, and later smaller
//     chunks may still follow. A chunk is read with a size bound taken from the room that is
//     left, so a chunk file larger than the limit is never read into memory.
//
// Each record is written once, as the listing reaches it, into pieces: of kAnswerPiece
// bytes at first, of kLargePiece bytes (large-block memory, see p2p/large_block.h) once
// the answer is that large and the limit leaves room for a whole one, so that the pieces
// hold no more than the limit allows; the entries themselves are not kept (with checks on
// other threads, the stored values of a few batches of entries wait for theirs: at most
// eight queued, one being filled and one per thread checking). The text equals what
// to_json gives of the SyncResponse with the same records, byte for byte. The answer carries the budget hold
// that was reserved for it, cut down to the text's size.
//
// The store is read synchronously on the calling thread; IndexAnswer lets a caller take
// the listing in steps and let others run in between, and may have the check of the
// stored entries made on other threads meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/src/records.h"
#include "core/src/store.h"
#include "sync/src/behaviour/codec.h"
#include "sync/src/p2p/large_block.h"
#include "sync/src/p2p/resource_manager.h"
#include "sync/src/protocol.h"

namespace narvo::sync {

// The Error message for a listing without a store.
inline constexpr const char* kStoreNotAvailable = "Store not available";
// The sizes of the pieces an answer's text is written into.
inline constexpr std::size_t kAnswerPiece = 256 * 1024;
inline constexpr std::size_t kLargePiece = p2p::kLargeBlock;

namespace detail {
class EntryChecks;
}

// The Index answer being listed. Not thread-safe; one thread at a time may step it.
class IndexAnswer {
 public:
  // `store` may be null ("Store not available"); it must outlive the answer.
  IndexAnswer(const core::StoreReader* store, std::size_t limit = MAX_MESSAGE_SIZE);
  // The same answer, with the stored entries checked (is_written_file_entry) in batches on
  // `checks` while the listing goes on, each batch taken back by the stepping thread when
  // the other threads are slow to take it. When an entry fails its check, the answer is
  // listed again from the start with every entry checked in turn, so that it is the same
  // answer, error or limit included, as the one listed without `checks`.
  IndexAnswer(const core::StoreReader* store, std::size_t limit, asio::any_io_executor checks);
  ~IndexAnswer();
  IndexAnswer(const IndexAnswer&) = delete;
  IndexAnswer& operator=(const IndexAnswer&) = delete;

  // Lists up to `entries` more entries; true once the answer is complete (listed to the
  // end, or ended by an error or by the limit, and every entry checked). With checks on
  // other threads, a step after the listing's end may return false while a batch is
  // still being checked there.
  bool step(std::size_t entries);
  // Entries listed so far.
  std::size_t listed() const { return listed_; }

  // The answer once complete: the encoded Index holding `hold` cut to its size, or an
  // Error (the listing's CoreError message, "Store not available", or the limit passed),
  // `hold` given back.
  SyncAnswer take(p2p::BudgetHold hold = {});

 private:
  void begin();  // the cursor from the store's first entry, and the answer's opening text
  void append(std::string_view text);
  void list(std::size_t entries);
  void finish();

  const core::StoreReader* store_;
  std::shared_ptr<detail::EntryChecks> checks_;  // null: each entry checked as it is listed
  vosk::IVec stored_;
  std::unique_ptr<core::FileCursor> cursor_;
  std::size_t limit_;
  std::vector<p2p::LargeText> pieces_;
  std::size_t size_ = 0;  // text so far, without the closing brackets
  std::size_t listed_ = 0;
  std::string scratch_;
  std::optional<std::string> error_;
  bool done_ = false;
};

// The whole Index answer in one call (IndexAnswer stepped to its end).
SyncAnswer answer_index(const core::StoreReader* store, std::size_t limit = MAX_MESSAGE_SIZE,
                        p2p::BudgetHold hold = {});

// Chunks with every chunk found (and fitting), in request order; a repeated id is answered
// each time it is asked. Missing and unreadable chunks are left out without a report.
// Error "Store not available" without a store.
SyncAnswer answer_chunks(const core::StoreReader* store, const std::vector<core::ChunkId>& hashes,
                         std::size_t limit = MAX_MESSAGE_SIZE, p2p::BudgetHold hold = {});

// The JSON text of an answer (for tests and checks: an encoded one joined).
std::string answer_text(const SyncAnswer& answer);

// The exact length of the compact JSON of a ChunkData with this id and data.
std::size_t chunk_json_size(const core::ChunkId& id, const std::vector<std::uint8_t>& data);

}  // namespace narvo::sync
