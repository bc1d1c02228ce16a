// The log lines of the real executable: the filter from NARVO_LOG, the colours by
// NO_COLOR, the line format, and reports of bad directives.
#include <gtest/gtest.h>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

// The fixture password and a line feed, given as standard input to every start below, as if it
// were typed at the prompt.
const std::string kRight = std::string(kFixturePassword) + "\n";

// Successful starts on fresh nodes, one per environment, all at once (each logs two INFO
// lines of narvo_node).
std::vector<Outcome> starts(const std::vector<Env>& extras) {
  // Each TempDir sits behind a unique_ptr so it stays in place as the vector grows, and every home
  // lives until run_nodes has returned and the runs are over.
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Job> jobs;
  for (const auto& extra : extras) {
    homes.push_back(std::make_unique<TempDir>());
    prepare_node(homes.back()->path());
    Env env = extra;
    // NARVO_HOME is set after the case's own variables are copied, so a case cannot point two runs
    // at one home.
    env["NARVO_HOME"] = homes.back()->path().string();
    jobs.push_back({{"start"}, env, kRight});
  }
  // The outcomes are read back by position, so runs[i] must belong to extras[i].
  return run_nodes(jobs);
}

TEST(ExeLogging, FilterFromTheEnvironment) {
  struct Case {
    std::optional<std::string> narvo_log;
    bool info_shown;
    std::string err;
  };
  // `info_shown` says whether the node's first INFO line appears on standard output; `err` is the
  // whole expected standard error.
  const Case cases[] = {
      {std::nullopt, true, ""},
      {"narvo=info", true, ""},
      {"narvo_node", true, ""},
      {"info", true, ""},
      {"narvo=warn", false, ""},
      {"vosk=trace", false, ""},
      {"narvo_sync=trace", false, ""},
      {"", false, ""},
      {",", false, ""},
      {"\xff", true, ""},  // not UTF-8: the default applies
      {"narvo=info,not a directive", true, "ignoring `not a directive`: invalid filter directive\n"},
      // No item is good: the default applies, and the last report says so.
      {"bogus!,narvo=lots", true,
       "ignoring `bogus!`: invalid filter directive\n"
       "ignoring `narvo=lots`: invalid level `lots`: expected one of \"off\", \"error\", \"warn\", \"info\", "
       "\"debug\", \"trace\", or a number 0-5; no directive is left, so the default `narvo=info,vosk=warn` "
       "applies\n"},
      {"narvo=off", false, ""},
  };
  std::vector<Env> envs;
  for (const auto& c : cases) envs.push_back({{"NARVO_LOG", c.narvo_log}});
  const auto runs = starts(envs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& r = runs[i];
    const std::string what = c.narvo_log ? "NARVO_LOG=" + *c.narvo_log : "NARVO_LOG unset";
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    // The branches below dereference `narvo_log`; that holds because the one unset case expects
    // INFO to be shown.
    if (c.info_shown) {
      const auto out = lines(r.out);
      ASSERT_GE(out.size(), 2u) << what << "\n" << r.out;
      // The level is padded to five characters, so INFO follows two spaces after the masked time.
      EXPECT_EQ(mask_timestamps(out[0]), "<TS>  INFO narvo_node: Starting narvo daemon...") << out[0];
    } else if (c.narvo_log->find("trace") != std::string::npos) {
      // Other targets' lines may show; the node's own INFO lines do not.
      EXPECT_EQ(r.out.find("narvo_node: Starting narvo daemon..."), std::string::npos) << what;
    } else {
      // A filter that drops the node's lines and names no other target leaves standard output
      // empty.
      EXPECT_EQ(r.out, "") << what;
    }
  }
}

TEST(ExeLogging, ColoursUnlessNoColorIsSet) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  // An empty value and a value that is not UTF-8 both count as unset, so colours stay on.
  const Case cases[] = {{"1", false}, {"yes", false}, {"", true}, {std::nullopt, true}, {"\xff", true}};
  std::vector<Env> envs;
  for (const auto& c : cases) envs.push_back({{"NO_COLOR", c.no_color}});
  const auto runs = starts(envs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& r = runs[i];
    const std::string what = c.no_color ? "NO_COLOR=" + *c.no_color : "NO_COLOR unset";
    ASSERT_EQ(r.status, 0) << what;
    // The ESC byte is present exactly when colour codes were written.
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured) << what << "\n" << r.out;
    if (c.coloured) {
      EXPECT_EQ(mask_timestamps(lines(r.out)[0]),
                "\x1b[2m<TS>\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mnarvo_node\x1b[0m\x1b[2m:\x1b[0m Starting narvo daemon...")
          << r.out;
    }
  }
}

TEST(ExeLogging, TheErrorReportAndCommandOutputDoNotDependOnTheFilter) {
  TempDir home;
  // The empty filter hides every log line, yet the command's own output and the error report must
  // still appear in full.
  const Env env = {{"NARVO_HOME", home.path().string()}, {"NARVO_LOG", ""}};
  const Outcome s = run_node({"status"}, env);
  EXPECT_EQ(s.out, "Daemon is not running\n");
  // The home holds no config.json, so the start fails before any prompt, and no standard input is
  // given.
  const Outcome e = run_node({"start"}, env);
  EXPECT_EQ(e.err,
            "Error: Not initialized. Run 'narvo init' first.\n\nCaused by:\n    looking for the configuration \"" +
                (home / "config.json").string() + "\"\n");
  EXPECT_EQ(e.status, 1);
}

TEST(ExeLogging, FileSuppliedTextIsEscapedInLogLines) {
  TempDir home;
  prepare_node(home.path());
  // Each field carries an escape sequence, a line feed or other control bytes; a raw line feed in
  // node_id would start a line with FORGED.
  write_file(home / "config.json",
             R"({"network_id":"net\u001b[31m","node_id":"a\nFORGED","node_name":"Alpha\r\u0007"})");
  const Outcome r = run_node({"start"}, {{"NARVO_HOME", home.path().string()}}, kRight);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // rfind with position 0 tests whether the line starts with the text.
  for (const auto& line : lines(r.out)) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

}  // namespace
