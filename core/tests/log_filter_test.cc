#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/log.h"

namespace {

using narvo::log::DirectiveError;
using narvo::log::Filter;
using narvo::log::Level;

struct Probe {
  Level level;
  const char* target;
  bool shown;
};

struct FilterCase {
  const char* directives;
  std::vector<Probe> probes;
};

TEST(LogFilter, DirectivesDecideByMostSpecificPrefix) {
  const FilterCase cases[] = {
      // The default: INFO and above of every target that begins with "narvo".
      {"narvo=info",
       {{Level::Info, "narvo_node", true},
        {Level::Error, "narvo_node::daemon", true},
        {Level::Warn, "narvo_sync::network", true},
        {Level::Info, "narvo_sync::sync", true},
        {Level::Debug, "narvo_node", false},
        {Level::Info, "vosk::tree", false},
        {Level::Error, "vosk::pagecache::logger", false},
        {Level::Info, "narv", false},
        {Level::Info, "asio", false}}},
      // A bare level applies to every target.
      {"warn",
       {{Level::Warn, "vosk::tree", true}, {Level::Info, "narvo_node", false}, {Level::Error, "x", true}}},
      // A bare target admits everything under it.
      {"vosk::pagecache",
       {{Level::Trace, "vosk::pagecache::iobuf", true}, {Level::Trace, "vosk::tree", false}}},
      // The longer target wins over the shorter, whatever the order.
      {"narvo_sync::network=trace,narvo=warn",
       {{Level::Trace, "narvo_sync::network", true},
        {Level::Info, "narvo_sync::sync", false},
        {Level::Warn, "narvo_node", true}}},
      {"narvo=warn,narvo_sync::network=trace",
       {{Level::Trace, "narvo_sync::network", true}, {Level::Info, "narvo_node", false}}},
      // Targeted directives beat a bare level; the bare level covers the rest.
      {"error,narvo=debug",
       {{Level::Debug, "narvo_node", true}, {Level::Warn, "vosk::tree", false}, {Level::Error, "vosk::tree", true}}},
      // off silences a subtree; a later directive for the same target replaces the earlier.
      {"narvo=trace,narvo_sync=off",
       {{Level::Error, "narvo_sync::sync", false}, {Level::Trace, "narvo_node", true}}},
      {"narvo=error,narvo=debug", {{Level::Debug, "narvo_node", true}, {Level::Trace, "narvo_node", false}}},
      // Level names in any case, numbers 0-5, an empty level after "=" means all.
      {"narvo=INFO", {{Level::Info, "narvo_node", true}, {Level::Debug, "narvo_node", false}}},
      {"narvo=4", {{Level::Debug, "narvo_node", true}, {Level::Trace, "narvo_node", false}}},
      {"narvo=0", {{Level::Error, "narvo_node", false}}},
      {"narvo=", {{Level::Trace, "narvo_node", true}}},
      // Empty items are skipped; nothing at all enables nothing.
      {",,narvo=info,,", {{Level::Info, "narvo_node", true}}},
      {"", {{Level::Error, "narvo_node", false}, {Level::Error, "vosk::tree", false}}},
      {",", {{Level::Error, "narvo_node", false}}},
  };
  for (const auto& c : cases) {
    std::vector<DirectiveError> errors;
    const Filter f = Filter::parse(c.directives, &errors);
    EXPECT_TRUE(errors.empty()) << c.directives;
    for (const auto& p : c.probes) {
      EXPECT_EQ(f.enabled(p.level, p.target), p.shown)
          << "directives `" << c.directives << "` level " << static_cast<int>(p.level) << " target " << p.target;
    }
  }
}

struct BadCase {
  const char* directives;
  std::vector<std::string> bad_items;
  Probe still_applies;
};

TEST(LogFilter, BadItemsAreReportedAndTheRestApplies) {
  const BadCase cases[] = {
      {"narvo=info,not a directive", {"not a directive"}, {Level::Info, "narvo_node", true}},
      {"narvo=info,narvo=loud", {"narvo=loud"}, {Level::Info, "narvo_node", true}},
      {"=info,narvo=debug", {"=info"}, {Level::Debug, "narvo_node", true}},
      {"a=b=c,narvo=info", {"a=b=c"}, {Level::Info, "narvo_node", true}},
      {"[span]=info,narvo=info", {"[span]=info"}, {Level::Info, "narvo_node", true}},
      {"x!,y?,narvo", {"x!", "y?"}, {Level::Trace, "narvo_node", true}},
      // A bad item adds nothing: it does not turn into a catch-all.
      {"narvo=info,vosk=chatty", {"vosk=chatty"}, {Level::Error, "vosk::tree", false}},
  };
  for (const auto& c : cases) {
    std::vector<DirectiveError> errors;
    const Filter f = Filter::parse(c.directives, &errors);
    ASSERT_EQ(errors.size(), c.bad_items.size()) << c.directives;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].item, c.bad_items[i]) << c.directives;
      EXPECT_FALSE(errors[i].reason.empty()) << c.directives;
      const std::string line = narvo::log::describe(errors[i]);
      EXPECT_EQ(line.rfind("ignoring `" + c.bad_items[i] + "`: ", 0), 0u) << line;
    }
    EXPECT_EQ(f.enabled(c.still_applies.level, c.still_applies.target), c.still_applies.shown) << c.directives;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("").max_level(), 0);
  EXPECT_EQ(Filter::parse("narvo=info").max_level(), 3);
  EXPECT_EQ(Filter::parse("narvo=info,vosk::tree=trace").max_level(), 5);
  EXPECT_EQ(Filter::parse("off").max_level(), 0);
}

}  // namespace
