#include "sync/src/network/answers.h"

#include <fmt/format.h>

#include <string>

#include "core/src/json/writer.h"

namespace narvo::sync {

namespace {

// {"Index":{"entries":[ ... ]}} and {"Chunks":{"chunks":[ ... ]}}
constexpr std::string_view kIndexOpen = R"({"Index":{"entries":[)";
constexpr std::string_view kChunksOpen = R"({"Chunks":{"chunks":[)";
constexpr std::string_view kClose = "]}}";
// {"hash":[...],"data":[...]} without the two arrays' contents.
constexpr std::size_t kChunkFrame = sizeof(R"({"hash":[],"data":[]})") - 1;
// Bytes of a chunk written at a time.
constexpr std::size_t kChunkSlice = 16 * 1024;

// The capacity of the next piece of an answer that holds `size` bytes and may take
// `limit`: small pieces first; once the answer is large, large pieces (whose memory is
// cheap to fill and goes back to the system as soon as each is written) while the limit
// leaves room for a whole one, so that what the pieces hold stays within the limit.
std::size_t next_piece(std::size_t size, std::size_t limit) {
  if (size >= kLargePiece && limit >= size && limit - size >= kLargePiece) return kLargePiece;
  return kAnswerPiece;
}

// Appends `text` to the pieces, starting a new piece whenever the last one is full.
void append_to(std::vector<p2p::LargeText>& pieces, std::size_t& size, std::size_t limit, std::string_view text) {
  while (!text.empty()) {
    if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
      // A text's capacity leaves room for its terminator: a block of exactly the piece.
      pieces.emplace_back().reserve(next_piece(size, limit) - 1);
    }
    p2p::LargeText& piece = pieces.back();
    const std::size_t n = std::min(text.size(), piece.capacity() - piece.size());
    piece.append(text.data(), n);
    text.remove_prefix(n);
    size += n;
  }
}

SyncAnswer encoded(std::vector<p2p::LargeText> pieces, p2p::BudgetHold hold) {
  EncodedResponse e;
  e.pieces = std::move(pieces);
  hold.shrink_to(e.size());
  e.hold = std::move(hold);
  return SyncAnswer(std::move(e));
}

}  // namespace

std::size_t chunk_json_size(const core::ChunkId& id, const std::vector<std::uint8_t>& data) {
  return kChunkFrame - 4 + core::json::bytes_json_size(id) + core::json::bytes_json_size(data);
}

IndexAnswer::IndexAnswer(const core::StoreReader* store, std::size_t limit) : limit_(limit) {
  if (!store) {
    error_ = kStoreNotAvailable;
    done_ = true;  // nothing to list, nothing to close
    return;
  }
  cursor_ = store->files();
  append(kIndexOpen);
}

void IndexAnswer::append(std::string_view text) { append_to(pieces_, size_, limit_, text); }

bool IndexAnswer::step(std::size_t entries) {
  if (done_) return true;
  for (std::size_t i = 0; i < entries && !done_; ++i) {
    scratch_.clear();
    if (listed_ > 0) scratch_ += ',';
    auto next = cursor_->next_json(scratch_);
    if (!next) {
      done_ = true;
      break;
    }
    if (!*next) {
      error_ = next->error().message();
      done_ = true;
      break;
    }
    if (size_ + scratch_.size() + kClose.size() > limit_) {
      // Stopped here: the rest is not listed, and nothing more than the limit is held.
      error_ = fmt::format("Index too large to send: the first {} entries already take {} bytes, a message holds at most {}",
                           listed_ + 1, size_ + scratch_.size() + kClose.size(), limit_);
      done_ = true;
      break;
    }
    append(scratch_);
    ++listed_;
  }
  if (done_) {
    cursor_.reset();
    std::string().swap(scratch_);
    if (error_) {
      pieces_.clear();
    } else {
      std::size_t closed = size_;
      if (!pieces_.empty() && pieces_.back().capacity() - pieces_.back().size() >= kClose.size()) {
        pieces_.back() += kClose;
      } else {
        append_to(pieces_, closed, limit_, kClose);
      }
      pieces_.back().shrink_to_fit();
    }
  }
  return done_;
}

SyncAnswer IndexAnswer::take(p2p::BudgetHold hold) {
  while (!step(1024)) {
  }
  if (error_) return SyncResponse::Error{std::move(*error_)};
  return encoded(std::move(pieces_), std::move(hold));
}

SyncAnswer answer_index(const core::StoreReader* store, std::size_t limit, p2p::BudgetHold hold) {
  IndexAnswer answer(store, limit);
  return answer.take(std::move(hold));
}

SyncAnswer answer_chunks(const core::StoreReader* store, const std::vector<core::ChunkId>& hashes, std::size_t limit,
                         p2p::BudgetHold hold) {
  if (!store) return SyncResponse::Error{kStoreNotAvailable};
  std::vector<p2p::LargeText> pieces;
  std::size_t written = 0;
  const auto append = [&](std::string_view text) { append_to(pieces, written, limit, text); };
  append(kChunksOpen);
  std::size_t used = kChunksOpen.size() + kClose.size();
  std::size_t found = 0;
  std::string scratch;
  for (const auto& id : hashes) {
    // Room for this chunk: a comma before it unless it is the first, then its frame and id.
    const std::size_t fixed = (found == 0 ? 0 : 1) + chunk_json_size(id, {});
    if (used + fixed > limit) continue;
    const std::size_t room = limit - used - fixed;
    // Every byte after the first costs at least two characters ("0,"), the first one.
    const std::size_t max_bytes = room == 0 ? 0 : (room + 1) / 2;
    auto data = store->get_chunk(id, max_bytes);
    if (!data || !*data) continue;
    const std::size_t cost = fixed + core::json::bytes_json_size(**data) - 2;
    if (used + cost > limit) continue;
    used += cost;
    // Written in slices straight into the pieces: the chunk's text is held once.
    scratch.clear();
    if (found > 0) scratch += ',';
    scratch += R"({"hash":)";
    core::json::write_bytes(scratch, id);
    scratch += R"(,"data":[)";
    append(scratch);
    const std::vector<std::uint8_t>& bytes = **data;
    for (std::size_t at = 0; at < bytes.size(); at += kChunkSlice) {
      scratch.clear();
      core::json::write_bytes(scratch, std::span(bytes).subspan(at, std::min(kChunkSlice, bytes.size() - at)));
      scratch.back() = at + kChunkSlice < bytes.size() ? ',' : ']';
      append(std::string_view(scratch).substr(1));
    }
    append(bytes.empty() ? "]}" : "}");
    ++found;
  }
  append(kClose);
  if (!pieces.empty()) pieces.back().shrink_to_fit();
  return encoded(std::move(pieces), std::move(hold));
}

std::string answer_text(const SyncAnswer& answer) {
  if (auto* plain = std::get_if<SyncResponse>(&answer.value)) return to_json(*plain);
  return std::get<EncodedResponse>(answer.value).text();
}

}  // namespace narvo::sync
