// The memory that reading one answer takes, counted by a replaced operator new: for the
// shapes that cost the most per byte of text, the peak stays within a small factor of the
// answer's size (the text itself included), and the in-memory records of tiny hints,
// entries and chunks cost a few words beyond their bytes. Not timed.
#include <gtest/gtest.h>

#include "core/src/records.h"
#include "sync/tests/support/message_memory.h"

namespace narvo::testing {
namespace {

constexpr std::size_t kAnswerBytes = 4 << 20;

struct Case {
  Shape shape;
  double max_factor;
};

TEST(MessageMemory, ReadingAnAnswerHoldsAFewTimesItsSizeAtMost) {
  // Empty entries written as arrays are the one shape whose records are larger than their
  // 12 bytes of text: a FileEntry is nine words, whatever its text.
  const Case cases[] = {
      {Shape::TinyHints, 4.0},    {Shape::EntryObjects, 4.0}, {Shape::EntryArrays, 8.0},
      {Shape::ChunkObjects, 4.0}, {Shape::ChunkArrays, 4.0},  {Shape::ChunkBytes, 4.0},
  };
  for (const Case& c : cases) {
    const std::string text = make_answer(c.shape, kAnswerBytes);
    const ReadCost cost = measure_read(text);
    EXPECT_TRUE(cost.parsed) << shape_name(c.shape);
    const double factor = static_cast<double>(cost.peak) / static_cast<double>(text.size());
    EXPECT_LE(factor, c.max_factor) << shape_name(c.shape) << ": peak " << cost.peak << " for " << text.size();
    // The message's own bytes are read before they are parsed: a count below them counts
    // nothing.
    EXPECT_GE(factor, 1.0) << shape_name(c.shape) << ": the allocations were not counted";
    std::printf("%-24s peak %zu bytes for %zu: %.2f\n", shape_name(c.shape), cost.peak, text.size(), factor);
  }
}

TEST(MessageMemory, HintsCostFourBytesBeyondTheirText) {
  static_assert(sizeof(core::Hints) == sizeof(void*));
  static_assert(sizeof(core::ChunkRef) <= 48);
  std::vector<std::string> texts(1000, "ab");
  const std::size_t before = g_live_bytes.load();
  core::Hints hints(texts);
  const std::size_t held = g_live_bytes.load() - before;
  EXPECT_LE(held, 1000 * (4 + 2) + 64);
  EXPECT_GE(held, 1000 * 2);  // at least the texts themselves
  EXPECT_EQ(hints.size(), 1000u);
  EXPECT_EQ(hints[999], "ab");
  EXPECT_EQ(hints.to_vector(), texts);
}

}  // namespace
}  // namespace narvo::testing
