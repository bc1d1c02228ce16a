// Peak memory of reading one sync answer, per byte of the answer, for the shapes that cost
// the most per byte. The baseline, measured interleaved with the subject in every round,
// is collecting the same bytes from the stream without parsing them (what any reader has
// to hold); the subject is the codec's whole read (collect, then parse into records).
//
//   message_memory_bench [bytes per answer, default 67108864] [rounds, default 5]
//
// Prints, per shape, the median and range of peak / size for both, and of the time taken.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync/tests/support/message_memory.h"

namespace {

using narvo::testing::Shape;

struct Sample {
  double factor;
  double millis;
};

// Collects `text` from an in-memory stream without parsing it.
Sample collect_only(const std::string& text) {
  using namespace narvo;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t peak = testing::peak_while_reading(text, [](p2p::ByteStream& stream) -> asio::awaitable<void> {
    auto bytes = co_await sync::read_to_end(stream, sync::MAX_MESSAGE_SIZE);
    testing::sample_peak();
    (void)bytes;
  });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(peak) / static_cast<double>(text.size()), ms};
}

Sample full_read(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  const auto cost = narvo::testing::measure_read(text);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!cost.parsed) {
    std::fprintf(stderr, "answer not parsed\n");
    std::exit(1);
  }
  return {static_cast<double>(cost.peak) / static_cast<double>(text.size()), ms};
}

void print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-22s median %8.2f%s  range %.2f .. %.2f\n", what, v[v.size() / 2], unit, v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : narvo::sync::MAX_MESSAGE_SIZE;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  std::printf("peak bytes held / answer size, %zu-byte answers, %d rounds\n", bytes, rounds);
  for (Shape shape : {Shape::TinyHints, Shape::EntryObjects, Shape::EntryArrays, Shape::ChunkObjects,
                      Shape::ChunkArrays, Shape::ChunkBytes}) {
    const std::string text = narvo::testing::make_answer(shape, bytes);
    std::vector<double> base_f, base_t, subj_f, subj_t;
    for (int r = 0; r < rounds; ++r) {
      const Sample b = collect_only(text);
      const Sample s = full_read(text);
      base_f.push_back(b.factor);
      base_t.push_back(b.millis);
      subj_f.push_back(s.factor);
      subj_t.push_back(s.millis);
    }
    std::printf("%s\n", narvo::testing::shape_name(shape));
    print("collect only: peak", base_f, "x");
    print("read + parse: peak", subj_f, "x");
    print("collect only: time", base_t, " ms");
    print("read + parse: time", subj_t, " ms");
  }
  return 0;
}
