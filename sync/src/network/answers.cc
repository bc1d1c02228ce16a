#include "sync/src/network/answers.h"

#include <fmt/format.h>

#include <string>

namespace narvo::sync {

namespace {

// {"Index":{"entries":[ ... ]}} and {"Chunks":{"chunks":[ ... ]}}
constexpr std::size_t kIndexEnvelope = sizeof(R"({"Index":{"entries":[]}})") - 1;
constexpr std::size_t kChunksEnvelope = sizeof(R"({"Chunks":{"chunks":[]}})") - 1;
// {"hash":[...],"data":[...]} without the two arrays' contents.
constexpr std::size_t kChunkFrame = sizeof(R"({"hash":[],"data":[]})") - 1;

std::size_t digits(std::uint8_t b) { return b >= 100 ? 3 : b >= 10 ? 2 : 1; }

// The numbers of a byte list with their separating commas.
std::size_t byte_list_size(const std::uint8_t* p, std::size_t n) {
  std::size_t size = n == 0 ? 0 : n - 1;
  for (std::size_t i = 0; i < n; ++i) size += digits(p[i]);
  return size;
}

}  // namespace

std::size_t chunk_json_size(const core::ChunkId& id, const std::vector<std::uint8_t>& data) {
  return kChunkFrame + byte_list_size(id.data(), id.size()) + byte_list_size(data.data(), data.size());
}

std::size_t json_size(const core::ChunkData& chunk) { return chunk_json_size(chunk.hash, chunk.data); }

std::size_t index_json_size(const std::vector<core::FileEntry>& entries) {
  std::size_t size = kIndexEnvelope + (entries.empty() ? 0 : entries.size() - 1);
  std::string scratch;
  for (const auto& e : entries) {
    scratch.clear();
    core::write_json(scratch, e);
    size += scratch.size();
  }
  return size;
}

SyncResponse answer_index(const core::StoreReader* store, std::size_t limit) {
  if (!store) return SyncResponse::Error{kStoreNotAvailable};
  auto entries = store->list_files();
  if (!entries) return SyncResponse::Error{entries.error().message()};
  const std::size_t size = index_json_size(*entries);
  if (size > limit) {
    return SyncResponse::Error{fmt::format("Index too large to send: {} entries take {} bytes, a message holds at most {}",
                                           entries->size(), size, limit)};
  }
  return SyncResponse::Index{std::move(*entries)};
}

SyncResponse answer_chunks(const core::StoreReader* store, const std::vector<core::ChunkId>& hashes,
                           std::size_t limit) {
  if (!store) return SyncResponse::Error{kStoreNotAvailable};
  SyncResponse::Chunks answer;
  std::size_t used = kChunksEnvelope;
  for (const auto& id : hashes) {
    // Room for this chunk: a comma before it unless it is the first, then its frame and id.
    const std::size_t fixed = (answer.chunks.empty() ? 0 : 1) + chunk_json_size(id, {});
    if (used + fixed > limit) continue;
    const std::size_t room = limit - used - fixed;
    // Every byte after the first costs at least two characters ("0,"), the first one.
    const std::size_t max_bytes = room == 0 ? 0 : (room + 1) / 2;
    auto data = store->get_chunk(id, max_bytes);
    if (!data || !*data) continue;
    const std::size_t cost = fixed + byte_list_size((*data)->data(), (*data)->size());
    if (used + cost > limit) continue;
    used += cost;
    answer.chunks.push_back(core::ChunkData{id, std::move(**data)});
  }
  return answer;
}

}  // namespace narvo::sync
