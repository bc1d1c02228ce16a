/*
 * Tests building log lines, reading the UTC clock, the Subscriber and the process-wide install.
 * format_line is checked as a pure function of time, level, target, message and a colour flag. The
 * subscriber test then sends events from many threads and checks that each written line is whole.
 * The install test checks that the first subscriber installed stays in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/src/log.h"
#include "tests/support/log_timestamps.h"

namespace {

using narvo::test::mask_timestamps;
using narvo::log::format_line;
using narvo::log::Level;

// 2025-03-01T09:05:07.004200Z
std::timespec at(std::time_t sec, long nsec) {
  std::timespec ts{};
  ts.tv_sec = sec;
  ts.tv_nsec = nsec;
  return ts;
}
constexpr std::time_t kMarch1 = 1740819907;  // 2025-03-01T09:05:07Z

struct PlainCase {
  std::optional<std::timespec> time;
  Level level;
  const char* target;
  const char* message;
  const char* line;
};

TEST(LogLine, PlainFormat) {
  // Nanoseconds are cut to microseconds, not rounded: 4'200'999 ns prints as .004200 and 999 ns as
  // .000000. Levels are padded on the left to five characters, and a missing time prints a
  // placeholder.
  const PlainCase cases[] = {
      {at(kMarch1, 4'200'999), Level::Info, "narvo_node", "Starting narvo daemon...",
       "2025-03-01T09:05:07.004200Z  INFO narvo_node: Starting narvo daemon...\n"},
      {at(kMarch1, 999'999'999), Level::Warn, "narvo_sync::network", "w",
       "2025-03-01T09:05:07.999999Z  WARN narvo_sync::network: w\n"},
      {at(0, 0), Level::Error, "narvo_node", "e", "1970-01-01T00:00:00.000000Z ERROR narvo_node: e\n"},
      {at(kMarch1, 1000), Level::Debug, "vosk::tree", "d", "2025-03-01T09:05:07.000001Z DEBUG vosk::tree: d\n"},
      {at(kMarch1, 999), Level::Trace, "vosk::pagecache::iobuf", "t",
       "2025-03-01T09:05:07.000000Z TRACE vosk::pagecache::iobuf: t\n"},
      {std::nullopt, Level::Info, "narvo_node", "m", "<unknown time>  INFO narvo_node: m\n"},
      {at(kMarch1, 0), Level::Info, "narvo_node", "", "2025-03-01T09:05:07.000000Z  INFO narvo_node: \n"},
  };
  // The last argument false asks for plain output without colour escapes.
  for (const auto& c : cases) EXPECT_EQ(format_line(c.time, c.level, c.target, c.message, false), c.line);
}

TEST(LogLine, AnsiColoursWrapTimestampLevelAndTargetOnly) {
  struct Case {
    Level level;
    const char* colour;
    const char* text;
  };
  const Case cases[] = {
      {Level::Trace, "35", "TRACE"}, {Level::Debug, "34", "DEBUG"}, {Level::Info, "32", " INFO"},
      {Level::Warn, "33", " WARN"},  {Level::Error, "31", "ERROR"},
  };
  // Only the timestamp, the level, the target and its colon are wrapped in escapes; the message
  // follows plainly after the reset.
  for (const auto& c : cases) {
    const std::string expected = std::string("\x1b[2m2025-03-01T09:05:07.004200Z\x1b[0m \x1b[") + c.colour + "m" +
                                 c.text + "\x1b[0m \x1b[2mnarvo_node\x1b[0m\x1b[2m:\x1b[0m the message\n";
    EXPECT_EQ(format_line(at(kMarch1, 4'200'000), c.level, "narvo_node", "the message", true), expected);
  }
}

TEST(LogLine, NowIsUtcWithMicroseconds) {
  // now_utc returns an optional; mask_timestamps replaces the stamp with <TS>, so only the line's
  // shape is compared.
  const auto now = narvo::log::now_utc();
  ASSERT_TRUE(now.has_value());
  const std::string line = format_line(now, Level::Info, "narvo_node", "x", false);
  EXPECT_EQ(mask_timestamps(line), "<TS>  INFO narvo_node: x\n") << line;
}

TEST(LogSubscriber, FiltersAndWritesWholeLinesFromManyThreads) {
  std::string out;  // guarded by the subscriber's own lock
  narvo::log::Subscriber sub(narvo::log::Filter::parse("narvo=info"), false,
                             [&](std::string_view line) { out.append(line); });
  EXPECT_FALSE(sub.enabled(Level::Info, "vosk::tree"));
  EXPECT_TRUE(sub.enabled(Level::Info, "narvo_node"));

  // Each thread writes 100+t copies of the letter 'a'+t, so a line that another thread tore or
  // mixed into shows up as a wrong letter or a wrong length.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string msg = std::string(static_cast<std::size_t>(100 + t), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) sub.event(Level::Info, "narvo_node", msg);
    });
  }
  for (auto& t : threads) t.join();

  // Splits the output at newlines; each line must be the prefix plus exactly one thread's message,
  // and the total must be 8*200=1600.
  std::size_t count = 0, pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    const std::string masked = mask_timestamps(line);
    const std::string prefix = "<TS>  INFO narvo_node: ";
    ASSERT_EQ(masked.rfind(prefix, 0), 0u) << line;
    ASSERT_GT(masked.size(), prefix.size()) << line;
    const char letter = masked[prefix.size()];
    ASSERT_TRUE(letter >= 'a' && letter <= 'h') << line;
    const std::size_t t = static_cast<std::size_t>(letter - 'a');
    EXPECT_EQ(masked, prefix + std::string(100 + t, letter));
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogInstall, BeforeInstallNothingIsEnabledAndASecondInstallFails) {
  // No subscriber is installed yet in this process, so even Error reports as disabled.
  EXPECT_FALSE(narvo::log::enabled(Level::Error, "narvo_node"));
  std::string out;
  auto first = narvo::log::install(std::make_unique<narvo::log::Subscriber>(
      narvo::log::Filter::parse("narvo=info"), false, [&](std::string_view line) { out.append(line); }));
  ASSERT_TRUE(first.has_value());
  // Only the Info line on a narvo target passes the filter; the vosk target and the Debug level
  // are dropped.
  NARVO_LOG(Info, "narvo_node", "hello {}", 42);
  NARVO_LOG(Info, "vosk::tree", "dropped");
  NARVO_LOG(Debug, "narvo_node", "dropped too");
  EXPECT_NE(out.find(" INFO narvo_node: hello 42\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;

  // A second install returns no value, and its trace filter never takes effect.
  auto second = narvo::log::install(
      std::make_unique<narvo::log::Subscriber>(narvo::log::Filter::parse("trace"), false, [](std::string_view) {}));
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(narvo::log::enabled(Level::Trace, "vosk::tree"));  // the first one stays
}

}  // namespace
