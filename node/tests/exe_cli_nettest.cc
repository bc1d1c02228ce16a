// The command line of the real executable: help, version, usage errors and their exit
// statuses; a usage error logs nothing and leaves the data directory alone.
#include <gtest/gtest.h>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

// An empty out_has or err_has checks nothing, and each string listed only has to appear somewhere
// in that stream.
struct Case {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
};

TEST(ExeCli, HelpVersionAndUsageErrors) {
  // Status 0 is expected for help and version, and 2 for a usage error such as an unknown command,
  // flag, extra argument or help topic.
  const Case cases[] = {
      {{"-V"}, 0, {"narvo-node 0.1.0\n"}, {}},
      {{"--version"}, 0, {"narvo-node 0.1.0\n"}, {}},
      {{"--help"}, 0, {"Headless daemon for narvo P2P backup", "Start the daemon (default if no command given)"}, {}},
      {{"-h"}, 0, {"Stop a running daemon", "Show daemon status"}, {}},
      {{"help"}, 0, {"Headless daemon for narvo P2P backup", "status"}, {}},
      {{"help", "start"}, 0, {"Start the daemon (default if no command given)", "narvo-node start"}, {}},
      {{"restart"}, 2, {}, {"restart", "Usage: narvo-node"}},
      {{"--verbose"}, 2, {}, {"--verbose"}},
      {{"status", "now"}, 2, {}, {"now"}},
      {{"help", "restart"}, 2, {}, {"restart"}},
  };
  // Each TempDir sits behind a unique_ptr, so the reference taken below stays valid when the
  // vector grows.
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Job> jobs;
  for (const auto& c : cases) {
    homes.push_back(std::make_unique<TempDir>());
    const TempDir& home = *homes.back();
    prepare_node(home.path());
    // This planted PID file is checked after every run, to show that no command rewrote or removed
    // it.
    write_file(home / "daemon.pid", "1");
    // The most verbose filter: whatever the parser did, nothing may be logged.
    jobs.push_back({c.args, {{"NARVO_HOME", home.path().string()}, {"NARVO_LOG", "trace"}},
                    std::string(kFixturePassword) + "\n"});
  }
  // Every home is prepared the same way, so the first one's listing stands for what all of them
  // should still hold.
  const auto before = listing(homes.front()->path());
  // The loop below pairs runs[i] with cases[i] and homes[i] by index.
  const auto runs = run_nodes(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempDir& home = *homes[i];
    const Outcome& r = runs[i];
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    for (const auto& s : c.out_has) EXPECT_NE(r.out.find(s), std::string::npos) << what << ": " << s << "\n" << r.out;
    for (const auto& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << what << ": " << s << "\n" << r.err;
    // A success keeps stderr empty, and a failure keeps stdout empty.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_EQ(listing(home.path()), before) << what;
    EXPECT_EQ(read_file(home / "daemon.pid"), "1") << what;
  }
  // The version line is exactly that.
  const Outcome v = run_node({"-V"}, {});
  EXPECT_EQ(v.out, "narvo-node 0.1.0\n");
}

TEST(ExeCli, NoCommandRunsStart) {
  struct StartCase {
    bool initialised;
    std::string input;
    int status;
    std::string err;
  };
  const StartCase cases[] = {
      {false, "", 1,
       "Error: Not initialized. Run 'narvo init' first.\n\nCaused by:\n"
       "    looking for the configuration \"$HOME/config.json\"\n"},
      {true, "wrong\n", 1, "Error: Invalid password\n"},
      {true, std::string(kFixturePassword) + "\n", 0, ""},
  };
  for (const auto& c : cases) {
    Outcome runs[2];
    // Run 0 passes no arguments and run 1 passes "start", and both must match the same expected
    // outcome.
    for (int i = 0; i < 2; ++i) {
      // Each run gets a fresh directory, so run 1 cannot see anything run 0 left behind.
      TempDir home;
      if (c.initialised) prepare_node(home.path());
      runs[i] = run_node(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{"start"},
                         {{"NARVO_HOME", home.path().string()}}, c.input);
      // The data directory as "$HOME".
      for (std::size_t at; (at = runs[i].err.find(home.path().string())) != std::string::npos;) {
        // Every occurrence of the temporary path becomes "$HOME", one per pass until find reports
        // none, so the expected error text does not depend on where the directory was made.
        runs[i].err.replace(at, home.path().string().size(), "$HOME");
      }
    }
    for (const auto& r : runs) {
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err, c.err);
      // The start banner appears on stdout exactly when the run succeeds.
      EXPECT_EQ(r.out.find("Starting narvo daemon...") != std::string::npos, c.status == 0) << r.out;
    }
  }
}

}  // namespace
