/*
 * Tests memory-limit detection. It checks how control group limit text is parsed, and that
 * get_memory_limit picks the smallest of the cgroup limit, the address-space rlimit and physical
 * memory (pages times page size) from fake sources. It also checks that the real host reports its
 * memory. Each call to fake overwrites a thread-local host, so a set of sources always reflects
 * the latest host faked on that thread.
 */
#include "engine/src/sys_limits.h"

#include <gtest/gtest.h>

#include <limits>

namespace vosk {
namespace {

// The largest uint64, which parse_limit_text still accepts (see the third expectation), used as
// the rlimit of hosts without one.
constexpr std::uint64_t kNoRlimit = std::numeric_limits<std::uint64_t>::max();

// A host described by plain values; nullopt is a source that fails.
struct FakeHost {
  std::optional<std::string> cgroup;
  std::optional<std::uint64_t> rlimit_as;
  std::optional<std::uint64_t> pages;
  std::optional<std::uint64_t> page_size;
};

// The lambdas in fake capture nothing and read this instead, so sources made earlier see whatever
// host was faked last.
thread_local FakeHost t_host;

SysLimitSources fake(FakeHost host) {
  t_host = std::move(host);
  return SysLimitSources{[] { return t_host.cgroup; }, [] { return t_host.rlimit_as; },
                         [] { return t_host.pages; }, [] { return t_host.page_size; }};
}

TEST(SysLimits, ParsesTheControlGroupText) {
  EXPECT_EQ(parse_limit_text("1048576\n"), 1048576u);
  EXPECT_EQ(parse_limit_text("  +42 \t"), 42u);
  // 2^64 - 1 still parses, and one more overflows and is rejected.
  EXPECT_EQ(parse_limit_text("18446744073709551615"), kNoRlimit);
  EXPECT_EQ(parse_limit_text("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_limit_text("max\n"), std::nullopt);
  EXPECT_EQ(parse_limit_text("-1"), std::nullopt);
  EXPECT_EQ(parse_limit_text(""), std::nullopt);
  EXPECT_EQ(parse_limit_text("+"), std::nullopt);
  EXPECT_EQ(parse_limit_text("12 34"), std::nullopt);
}

TEST(SysLimits, SmallestLimitWins) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    const char* name;
    FakeHost host;
    std::uint64_t want;
  };
  // Physical memory is pages × page_size: 131072 × 4096 = 512 MiB, 1024 × 4096 = 4 MiB. A failing
  // or unparsable source is skipped; 0 results when no source yields a limit, or when the cgroup
  // reports no limit.
  const Case cases[] = {
      {"512 MiB host, no cgroup file, no rlimit", {std::nullopt, kNoRlimit, 131072, 4096}, 512ull << 20},
      {"cgroup below physical", {"268435456\n", kNoRlimit, 4 * 262144, 4096}, 256ull << 20},
      {"cgroup without a limit skips the rest", {"9223372036854771712\n", 1024, 1, 4096}, 0},
      {"the largest value still counting as a limit", {"9223372032559808512", kNoRlimit, std::nullopt, std::nullopt}, 9223372032559808512ull},
      {"rlimit below cgroup", {"1073741824", 65536, 262144, 4096}, 65536},
      {"unparsable cgroup counts as none", {"max", std::nullopt, 1024, 4096}, 4ull << 20},
      {"every source failing", {std::nullopt, std::nullopt, std::nullopt, 4096}, 0},
      {"only an rlimit", {std::nullopt, 3 * kGiB, std::nullopt, std::nullopt}, 3 * kGiB},
  };
  for (const auto& c : cases) {
    auto sources = fake(c.host);
    EXPECT_EQ(get_memory_limit(sources), c.want) << c.name;
  }
}

TEST(SysLimits, HostReportsItsPhysicalMemory) {
  auto host = SysLimitSources::host();
  EXPECT_GT(host.physical_pages().value_or(0), 0u);
  EXPECT_GT(host.page_size().value_or(0), 0u);
  // Only its presence is checked, since the host may set no soft limit.
  EXPECT_TRUE(host.address_space_soft_limit().has_value());
}

}  // namespace
}  // namespace vosk
