// The answers to GetIndex and GetChunks from the store, and the size bound that keeps every
// answer readable by the asking peer.
#include "sync/src/network/answers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include <asio/thread_pool.hpp>

#include "core/src/local_store.h"
#include "engine/tests/support/tree_writer.h"
#include "sync/tests/support/memory_store.h"
#include "tests/support/temp_dir.h"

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

// An encoded answer read back as the peer reads it.
SyncResponse decoded(const SyncAnswer& a) {
  const std::string text = answer_text(a);
  auto r = response_from_json(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : SyncResponse{};
}

std::vector<core::ChunkData> chunks_of(const SyncAnswer& a) {
  return std::get<SyncResponse::Chunks>(decoded(a).value).chunks;
}

std::string error_of(const SyncAnswer& a) {
  const auto* plain = std::get_if<SyncResponse>(&a.value);
  if (!plain || !std::holds_alternative<SyncResponse::Error>(plain->value)) return "(no error)";
  return std::get<SyncResponse::Error>(plain->value).message;
}

// Entries of every shape the writer knows: escapes, non-ASCII text, hints and none, large
// numbers, no chunks.
std::vector<core::FileEntry> varied_entries(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<core::FileEntry> out;
  const std::string odd[] = {"/plain", "/quote\"and\\slash", "/tab\tnl\n\x01", "/caf\xc3\xa9/\xe2\x82\xac", "/"};
  for (std::size_t i = 0; i < n; ++i) {
    core::FileEntry e;
    e.path = odd[i % 5] + std::to_string(i);
    e.modified = (std::uint64_t{rng()} << 32) | rng();
    e.size = rng() % 3 == 0 ? 0 : rng();
    for (std::size_t c = 0, k = rng() % 4; c < k; ++c) {
      core::ChunkRef r;
      for (auto& b : r.hash) b = static_cast<std::uint8_t>(rng());
      r.size = rng();
      if (rng() % 2) r.hints = {"h" + std::to_string(c), "x\"y"};
      e.chunks.push_back(std::move(r));
    }
    out.push_back(std::move(e));
  }
  return out;
}

TEST(Answers, JsonSizesAreExact) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 2u, 31u, 1000u}) {
    core::ChunkData d;
    for (auto& b : d.hash) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < n; ++i) d.data.push_back(static_cast<std::uint8_t>(rng()));
    EXPECT_EQ(core::json_size(d), core::to_json(d).size()) << n;
    EXPECT_EQ(chunk_json_size(d.hash, d.data), core::to_json(d).size()) << n;
  }
  for (const auto& e : varied_entries(50, 3)) EXPECT_EQ(core::json_size(e), core::to_json(e).size()) << e.path;
  const SyncResponse responses[] = {
      SyncResponse::Index{varied_entries(20, 4)}, SyncResponse::Index{},
      SyncResponse::HandshakeOk{"id\"1", "n\xc3\xa4me"}, SyncResponse::HandshakeRejected{"Network ID mismatch"},
      SyncResponse::Chunks{{core::ChunkData{chunk_id(1), {1, 20, 255}}, core::ChunkData{chunk_id(2), {}}}},
      SyncResponse::Chunks{}, SyncResponse::Error{"tab\t"}};
  for (const auto& r : responses) EXPECT_EQ(json_size(r), to_json(r).size()) << to_json(r);
  const SyncRequest requests[] = {SyncRequest::Handshake{"net", "id", "name\n"}, SyncRequest::GetIndex{},
                                  SyncRequest::GetChunks{{chunk_id(3), chunk_id(200)}}, SyncRequest::GetChunks{}};
  for (const auto& r : requests) EXPECT_EQ(json_size(r), to_json(r).size()) << to_json(r);
}

// The pieces of an encoded answer: none larger than a large piece, small ones before the
// first large one, and no room left unused in them, so that what they hold is what the
// answer's reservation is cut down to.
void expect_tight_pieces(const SyncAnswer& a, const std::string& what) {
  ASSERT_TRUE(std::holds_alternative<EncodedResponse>(a.value)) << what;
  const auto& pieces = std::get<EncodedResponse>(a.value).pieces;
  std::size_t before = 0;
  for (const auto& p : pieces) {
    EXPECT_LE(p.capacity(), std::max<std::size_t>(p.size(), 15)) << what;  // 15: a text's own room
    EXPECT_LT(p.size(), kLargePiece) << what;
    if (p.size() >= kAnswerPiece) {
      EXPECT_GE(before, kLargePiece) << what;
    }
    before += p.size();
  }
}

// The listed answer is written entry by entry into pieces; it must be the very text the
// whole response gives in one piece, also when entries straddle the pieces' ends, when
// the answer grows past small pieces into large ones, and when the limit leaves no room
// for a whole large piece.
TEST(Answers, TheListedIndexIsTheOneShotSerialisation) {
  for (std::size_t n : {0u, 1u, 3u, 3000u, 40000u}) {
    MemoryStore store;
    store.entries = varied_entries(n, static_cast<std::uint32_t>(n));
    const std::string want = to_json(SyncResponse(SyncResponse::Index{store.entries}));
    for (std::size_t limit : {MAX_MESSAGE_SIZE, want.size(), want.size() + kLargePiece - 1}) {
      const std::string what = fmt::format("{} entries, limit {}", n, limit);
      // Stepped in small steps, and asked again once complete, as the network task does.
      IndexAnswer stepped(&store, limit);
      while (!stepped.step(7)) {
      }
      EXPECT_TRUE(stepped.step(7));
      const SyncAnswer a = stepped.take();
      expect_tight_pieces(a, what);
      if (HasFatalFailure()) return;
      const auto& pieces = std::get<EncodedResponse>(a.value).pieces;
      if (n >= 3000) {
        EXPECT_GT(pieces.size(), 1u) << what;
      }
      if (n == 40000 && limit == MAX_MESSAGE_SIZE) {
        ASSERT_GT(want.size(), 3 * kLargePiece);
        EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.size() == kLargePiece - 1; }))
            << what;
      }
      EXPECT_EQ(answer_text(a), want) << what;
    }
  }
}

TEST(Answers, IndexIsTheStoresListingOrItsError) {
  MemoryStore store;
  EXPECT_EQ(decoded(answer_index(&store)), SyncResponse(SyncResponse::Index{}));  // empty index, empty list
  store.entries = {entry("/a"), entry("/b")};
  EXPECT_EQ(decoded(answer_index(&store)), SyncResponse(SyncResponse::Index{store.entries}));
  store.list_error = core::CoreError::chunk_not_found("x");
  EXPECT_EQ(error_of(answer_index(&store)), "Chunk not found: x");
  EXPECT_EQ(error_of(answer_index(nullptr)), "Store not available");
  EXPECT_EQ(error_of(answer_chunks(nullptr, {chunk_id(1)})), "Store not available");
}

// The listing stops at the first entry that passes the limit: the rest is never listed.
TEST(Answers, AnIndexLargerThanAMessageIsAnErrorNotACutAnswer) {
  MemoryStore store;
  store.entries = {entry("/a"), entry("/b"), entry("/c")};
  const std::size_t exact = to_json(SyncResponse(SyncResponse::Index{store.entries})).size();
  EXPECT_TRUE(std::holds_alternative<EncodedResponse>(answer_index(&store, exact).value));
  const std::size_t two = to_json(SyncResponse(SyncResponse::Index{{entry("/a"), entry("/b")}})).size();
  EXPECT_EQ(error_of(answer_index(&store, exact - 1)),
            fmt::format("Index too large to send: the first 3 entries already take {} bytes, a message holds at most {}",
                        exact, exact - 1));
  IndexAnswer stepped(&store, two - 1);
  EXPECT_TRUE(stepped.step(10));
  EXPECT_EQ(stepped.listed(), 1u);
  EXPECT_EQ(error_of(stepped.take()),
            fmt::format("Index too large to send: the first 2 entries already take {} bytes, a message holds at most {}",
                        two, two - 1));
}

// An index listed with its stored entries checked on other threads is the answer listed
// with each entry checked in turn, whatever the store holds: entries in their written form
// only, one in another form (which the answer holds rewritten), one that is no entry (the
// listing's error), and limits that the answer fits exactly or passes before or after such
// an entry. An answer dropped in the middle of its listing leaves its checks to end on
// their own.
TEST(Answers, EntriesCheckedOnOtherThreadsGiveTheAnswerCheckedInTurn) {
  narvo::test::TempDir temp{"answer-checks"};
  const std::vector<core::FileEntry> entries = varied_entries(3000, 11);
  std::size_t whole = 0;
  for (const auto& e : entries) whole += core::to_json(e).size() + 1;
  asio::thread_pool pool(3);
  struct Case {
    const char* what;
    std::size_t at;     // the entry whose stored value is changed, or none
    std::string value;  // what is stored for it instead
    std::size_t limit;
  };
  constexpr std::size_t kNone = ~std::size_t{0};
  const std::string spaced = core::to_json(entries[1500]) + "   ";  // another form: 3 bytes longer
  const Case cases[] = {
      {"written entries only", kNone, "", MAX_MESSAGE_SIZE},
      {"another form first", 0, core::to_json(entries[0]) + " ", MAX_MESSAGE_SIZE},
      {"another form in the middle", 1500, spaced, MAX_MESSAGE_SIZE},
      {"another form last", 2999, core::to_json(entries[2999]) + "\n", MAX_MESSAGE_SIZE},
      {"no entry", 1500, "not json", MAX_MESSAGE_SIZE},
      {"too large", kNone, "", whole / 2},
      {"too large, another form before", 1500, spaced, whole / 2},
      {"too large, no entry", 1500, "not json", whole / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = temp.path() / std::to_string(&c - cases);
    {
      vosk::Config config;
      config.path(dir / "index.db");
      auto db = config.open();
      ASSERT_TRUE(db) << db.error().display();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string value = i == c.at ? c.value : core::to_json(entries[i]);
        ASSERT_TRUE(vosk::testing::tree_write(db->default_tree, "file:" + entries[i].path, value));
      }
    }
    auto store = core::Store::open_in(dir);
    ASSERT_TRUE(store) << store.error().message();
    const SyncAnswer in_turn = answer_index(&*store, c.limit);
    IndexAnswer checked(&*store, c.limit, pool.get_executor());
    while (!checked.step(256)) {
    }
    const SyncAnswer a = checked.take();
    EXPECT_EQ(error_of(a), error_of(in_turn));
    if (std::holds_alternative<EncodedResponse>(in_turn.value)) {
      ASSERT_TRUE(std::holds_alternative<EncodedResponse>(a.value));
      EXPECT_EQ(answer_text(a), answer_text(in_turn));
    }
    // Dropped after a few steps, with batches still queued or being checked.
    for (int round = 0; round < 20; ++round) {
      IndexAnswer dropped(&*store, c.limit, pool.get_executor());
      for (int i = 0; i < 1 + round % 5; ++i) dropped.step(1024);
    }
  }
  pool.join();
}

// What was reserved for an answer is cut down to its text, and given back whole for an
// Error.
TEST(Answers, TheReservationShrinksToTheAnswer) {
  auto budget = std::make_shared<p2p::ByteBudget>(1 << 20);
  MemoryStore store;
  store.entries = {entry("/a")};
  {
    SyncAnswer a = answer_index(&store, 1 << 20, p2p::BudgetHold::try_hold({budget}, 1 << 20));
    EXPECT_EQ(budget->used(), answer_text(a).size());
  }
  EXPECT_EQ(budget->used(), 0u);
  {
    SyncAnswer a = answer_index(&store, 10, p2p::BudgetHold::try_hold({budget}, 1 << 20));
    EXPECT_EQ(budget->used(), 0u);
  }
}

TEST(Answers, ChunksInRequestOrderMissingOnesLeftOut) {
  MemoryStore store;
  const auto a = chunk_id(0xaa), b = chunk_id(0xbb), c = chunk_id(0xcc);
  store.chunks[a] = {1, 2, 3};
  store.chunks[c] = {};
  const SyncAnswer r = answer_chunks(&store, {a, b, a, c});
  EXPECT_EQ(answer_text(r), to_json(decoded(r)));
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
  const SyncAnswer r = answer_chunks(&store, {big, huge, big, small}, limit);
  ASSERT_EQ(chunks_of(r).size(), 2u);
  EXPECT_EQ(chunks_of(r)[0].hash, big);
  EXPECT_EQ(chunks_of(r)[1].hash, small);
  EXPECT_LE(answer_text(r).size(), limit);
  // Each read was bounded by the room left, so the 5000-byte chunk was never taken whole.
  for (std::size_t bound : store.read_bounds()) EXPECT_LE(bound, limit / 2);
}

// Chunks are written in slices; the text must be the one-shot serialisation, at slice
// boundaries and at the ends of pieces too.
TEST(Answers, LargeChunksAreTheOneShotSerialisation) {
  std::mt19937 rng(5);
  MemoryStore store;
  std::vector<core::ChunkData> want;
  for (std::size_t n : {16u * 1024, 16u * 1024 + 1, 100000u, 300000u, 1000000u, 1u << 20}) {
    core::ChunkData d{chunk_id(static_cast<std::uint8_t>(n % 251)), std::vector<std::uint8_t>(n)};
    for (auto& x : d.data) x = static_cast<std::uint8_t>(rng());
    store.chunks[d.hash] = d.data;
    want.push_back(d);
  }
  std::vector<core::ChunkId> ask;
  for (const auto& d : want) ask.push_back(d.hash);
  const SyncAnswer a = answer_chunks(&store, ask);
  expect_tight_pieces(a, "chunks");
  EXPECT_EQ(answer_text(a), to_json(SyncResponse(SyncResponse::Chunks{want})));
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
    const SyncAnswer r = answer_chunks(&store, ask, limit);
    const std::string json = answer_text(r);
    EXPECT_LE(json.size(), limit) << round;
    EXPECT_EQ(json, to_json(decoded(r))) << round;
    // Greedy in request order: any chunk left out would not have fitted where it stood.
    std::size_t used = sizeof(R"({"Chunks":{"chunks":[]}})") - 1, k = 0;
    for (const auto& id : ask) {
      auto it = store.chunks.find(id);
      if (it == store.chunks.end()) continue;
      const std::size_t cost = (k == 0 ? 0 : 1) + core::json_size(core::ChunkData{id, it->second});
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
