// The answers to GetIndex and GetChunks from the store, and the size bound that keeps every
// answer readable by the asking peer.
#include "sync/src/network/answers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "sync/tests/support/memory_store.h"

namespace narvo::sync {
namespace {

using narvo::testing::chunk_id;
using narvo::testing::MemoryStore;

core::FileEntry entry(std::string path) {
  core::FileEntry e;
  e.path = std::move(path);
  e.modified = 1700000000;
  e.size = 5;
  e.chunks.push_back(core::ChunkRef{chunk_id(7), 5, {"h"}});
  return e;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t b = 200) { return std::vector<std::uint8_t>(n, b); }

const std::vector<core::ChunkData>& chunks_of(const SyncResponse& r) {
  return std::get<SyncResponse::Chunks>(r.value).chunks;
}

TEST(Answers, JsonSizesAreExact) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 2u, 31u, 1000u}) {
    core::ChunkData d;
    for (auto& b : d.hash) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < n; ++i) d.data.push_back(static_cast<std::uint8_t>(rng()));
    EXPECT_EQ(json_size(d), core::to_json(d).size()) << n;
  }
  for (std::size_t n : {0u, 1u, 3u}) {
    std::vector<core::FileEntry> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(entry("/f" + std::to_string(i)));
    EXPECT_EQ(index_json_size(entries), to_json(SyncResponse(SyncResponse::Index{entries})).size()) << n;
  }
}

TEST(Answers, IndexIsTheStoresListingOrItsError) {
  MemoryStore store;
  EXPECT_EQ(answer_index(&store), SyncResponse(SyncResponse::Index{}));  // empty index, empty list
  store.entries = {entry("/a"), entry("/b")};
  EXPECT_EQ(answer_index(&store), SyncResponse(SyncResponse::Index{store.entries}));
  store.list_error = core::CoreError::chunk_not_found("x");
  EXPECT_EQ(answer_index(&store), SyncResponse(SyncResponse::Error{"Chunk not found: x"}));
  EXPECT_EQ(answer_index(nullptr), SyncResponse(SyncResponse::Error{"Store not available"}));
  EXPECT_EQ(answer_chunks(nullptr, {chunk_id(1)}), SyncResponse(SyncResponse::Error{"Store not available"}));
}

TEST(Answers, AnIndexLargerThanAMessageIsAnErrorNotACutAnswer) {
  MemoryStore store;
  store.entries = {entry("/a"), entry("/b"), entry("/c")};
  const std::size_t exact = to_json(SyncResponse(SyncResponse::Index{store.entries})).size();
  EXPECT_TRUE(std::holds_alternative<SyncResponse::Index>(answer_index(&store, exact).value));
  const SyncResponse over = answer_index(&store, exact - 1);
  ASSERT_TRUE(std::holds_alternative<SyncResponse::Error>(over.value));
  EXPECT_EQ(std::get<SyncResponse::Error>(over.value).message,
            fmt::format("Index too large to send: 3 entries take {} bytes, a message holds at most {}", exact,
                        exact - 1));
}

TEST(Answers, ChunksInRequestOrderMissingOnesLeftOut) {
  MemoryStore store;
  const auto a = chunk_id(0xaa), b = chunk_id(0xbb), c = chunk_id(0xcc);
  store.chunks[a] = {1, 2, 3};
  store.chunks[c] = {};
  const SyncResponse r = answer_chunks(&store, {a, b, a, c});
  ASSERT_EQ(chunks_of(r).size(), 3u);
  EXPECT_EQ(chunks_of(r)[0], (core::ChunkData{a, {1, 2, 3}}));
  EXPECT_EQ(chunks_of(r)[1], (core::ChunkData{a, {1, 2, 3}}));
  EXPECT_EQ(chunks_of(r)[2], (core::ChunkData{c, {}}));
  EXPECT_EQ(store.chunk_calls, 4u);
  EXPECT_TRUE(chunks_of(answer_chunks(&store, {})).empty());
}

TEST(Answers, ChunksThatWouldNotFitAreLeftOutAndLaterSmallerOnesStillCome) {
  MemoryStore store;
  const auto big = chunk_id(1), small = chunk_id(2), huge = chunk_id(3);
  store.chunks[big] = bytes(600);
  store.chunks[small] = bytes(10);
  store.chunks[huge] = bytes(5000);
  const std::size_t limit = 3000;
  // 600 bytes of 200 take 2400 characters: the second copy no longer fits.
  const SyncResponse r = answer_chunks(&store, {big, huge, big, small}, limit);
  ASSERT_EQ(chunks_of(r).size(), 2u);
  EXPECT_EQ(chunks_of(r)[0].hash, big);
  EXPECT_EQ(chunks_of(r)[1].hash, small);
  EXPECT_LE(to_json(r).size(), limit);
  // Each read was bounded by the room left, so the 5000-byte chunk was never taken whole.
  for (std::size_t bound : store.read_bounds()) EXPECT_LE(bound, limit / 2);
}

TEST(Answers, AChunksAnswerNeverExceedsTheLimit) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    MemoryStore store;
    std::vector<core::ChunkId> ask;
    for (int i = 0; i < 6; ++i) {
      const auto id = chunk_id(static_cast<std::uint8_t>(i));
      std::vector<std::uint8_t> data(rng() % 400);
      for (auto& x : data) x = static_cast<std::uint8_t>(rng());
      store.chunks[id] = std::move(data);
      ask.push_back(id);
      if (rng() % 3 == 0) ask.push_back(chunk_id(static_cast<std::uint8_t>(100 + i)));  // missing
    }
    const std::size_t limit = 200 + rng() % 3000;
    const SyncResponse r = answer_chunks(&store, ask, limit);
    const std::string json = to_json(r);
    EXPECT_LE(json.size(), limit) << round;
    // Greedy in request order: any chunk left out would not have fitted where it stood.
    std::size_t used = sizeof(R"({"Chunks":{"chunks":[]}})") - 1, k = 0;
    for (const auto& id : ask) {
      auto it = store.chunks.find(id);
      if (it == store.chunks.end()) continue;
      const std::size_t cost = (k == 0 ? 0 : 1) + json_size(core::ChunkData{id, it->second});
      if (used + cost <= limit) {
        ASSERT_LT(k, chunks_of(r).size()) << round;
        EXPECT_EQ(chunks_of(r)[k].hash, id) << round;
        used += cost;
        ++k;
      }
    }
    EXPECT_EQ(k, chunks_of(r).size()) << round;
  }
}

}  // namespace
}  // namespace narvo::sync
