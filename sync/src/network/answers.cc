#include "sync/src/network/answers.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <asio/post.hpp>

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

namespace detail {

// The checks of an answer's stored entries, in batches: each batch is queued for the
// other threads, or checked on the listing's own thread when enough wait already, and the
// listing's thread checks whatever is still queued at its end. Shared with the tasks
// posted for the batches, which may outlive the answer (they then find it abandoned).
class EntryChecks : public std::enable_shared_from_this<EntryChecks> {
 public:
  explicit EntryChecks(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void add(vosk::IVec stored) {
    batch_.push_back(std::move(stored));
    if (batch_.size() == kBatch) submit();
  }
  // Checks the rest here; true once no batch is being checked on another thread.
  bool finish_here() {
    check(batch_);
    batch_.clear();
    while (auto b = take()) {
      check(*b);
      taken_back();
    }
    std::lock_guard lk(mu_);
    return running_ == 0;
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The answer is gone: what is still queued is dropped unchecked.
  void abandon() { failed_.store(true, std::memory_order_release); }

 private:
  // Entries to a batch: a few hundred kilobytes of text, a fraction of a millisecond.
  static constexpr std::size_t kBatch = 512;
  // Batches waiting for another thread, at most; past that the listing checks its own.
  static constexpr std::size_t kMaxQueued = 8;

  void submit() {
    std::unique_lock lk(mu_);
    if (queue_.size() >= kMaxQueued) {
      lk.unlock();
      check(batch_);
      batch_.clear();
      return;
    }
    queue_.push_back(std::move(batch_));
    batch_ = {};
    lk.unlock();
    asio::post(ex_, [self = shared_from_this()] {
      if (auto b = self->take()) {
        self->check(*b);
        b.reset();  // the entries' buffers go before the batch counts as done
        self->taken_back();
      }
    });
  }
  std::optional<std::vector<vosk::IVec>> take() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    auto b = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    return b;
  }
  void taken_back() {
    std::lock_guard lk(mu_);
    --running_;
  }
  void check(const std::vector<vosk::IVec>& batch) {
    for (const vosk::IVec& v : batch) {
      if (failed()) return;
      if (!core::is_written_file_entry(std::span<const std::uint8_t>(v.data(), v.size()))) {
        failed_.store(true, std::memory_order_release);
      }
    }
  }

  asio::any_io_executor ex_;
  std::vector<vosk::IVec> batch_;  // the listing's thread's only
  std::mutex mu_;
  std::deque<std::vector<vosk::IVec>> queue_;  // guarded by mu_
  std::size_t running_ = 0;                    // batches taken and not yet checked; guarded by mu_
  std::atomic<bool> failed_{false};
};

}  // namespace detail

IndexAnswer::IndexAnswer(const core::StoreReader* store, std::size_t limit) : store_(store), limit_(limit) {
  if (!store) {
    error_ = kStoreNotAvailable;
    done_ = true;  // nothing to list, nothing to close
    return;
  }
  begin();
}

IndexAnswer::IndexAnswer(const core::StoreReader* store, std::size_t limit, asio::any_io_executor checks)
    : IndexAnswer(store, limit) {
  if (store) checks_ = std::make_shared<detail::EntryChecks>(std::move(checks));
}

IndexAnswer::~IndexAnswer() {
  if (checks_) checks_->abandon();
}

void IndexAnswer::begin() {
  cursor_ = store_->files();
  append(kIndexOpen);
}

void IndexAnswer::append(std::string_view text) { append_to(pieces_, size_, limit_, text); }

bool IndexAnswer::step(std::size_t entries) {
  if (!done_) list(entries);
  if (!done_) return false;
  if (checks_) {
    if (!checks_->finish_here()) return false;
    const bool failed = checks_->failed();
    checks_.reset();
    if (failed) {
      // An entry not in its written form (or damaged): the whole listing again, every
      // entry checked as it is listed.
      pieces_.clear();
      size_ = 0;
      listed_ = 0;
      error_.reset();
      done_ = false;
      begin();
      return false;
    }
  }
  return true;
}

void IndexAnswer::list(std::size_t entries) {
  for (std::size_t i = 0; i < entries && !done_; ++i) {
    scratch_.clear();
    if (listed_ > 0) scratch_ += ',';
    auto next = checks_ ? cursor_->next_stored(scratch_, stored_) : cursor_->next_json(scratch_);
    if (checks_ && next && *next && !stored_.empty()) checks_->add(std::move(stored_));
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
  if (done_) finish();
}

void IndexAnswer::finish() {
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
