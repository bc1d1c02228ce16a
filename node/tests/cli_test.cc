/*
 * Table-driven tests of parse_cli, each case using fresh output streams. Recognised commands must
 * yield a Cli and print nothing. Help, version and usage errors must yield a ParserExit with the
 * expected status, and their text must go to the expected stream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "node/src/cli.h"

namespace {

using narvo::node::Cli;
using narvo::node::DaemonCommand;
using narvo::node::parse_cli;
using narvo::node::ParserExit;

struct CommandCase {
  std::vector<std::string> args;
  std::optional<DaemonCommand> command;
};

TEST(Cli, CommandsParse) {
  const CommandCase cases[] = {
      {{}, std::nullopt},
      {{"start"}, DaemonCommand::Start},
      {{"stop"}, DaemonCommand::Stop},
      {{"status"}, DaemonCommand::Status},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto r = parse_cli(c.args, out, err);
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Cli>(r).command, c.command);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
}

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;  // each must appear on standard output
  std::vector<std::string> err_has;  // each must appear on standard error
};

TEST(Cli, ParserAnswersHelpVersionAndUsageErrors) {
  // The top-level help must contain each of these strings, whether it is asked for with -h, --help
  // or help.
  const std::vector<std::string> top = {"Headless daemon for narvo P2P backup", "Usage: narvo-node",
                                        "start", "Start the daemon (default if no command given)", "stop",
                                        "Stop a running daemon", "status", "Show daemon status", "help",
                                        "--help", "--version"};
  // Status 0 means help or version text; status 2 means a usage error. Each is matched by
  // substrings, not by the full text.
  const ExitCase cases[] = {
      {{"-V"}, 0, {"narvo-node 0.1.0\n"}, {}},
      {{"--version"}, 0, {"narvo-node 0.1.0\n"}, {}},
      {{"-h"}, 0, top, {}},
      {{"--help"}, 0, top, {}},
      {{"help"}, 0, top, {}},
      {{"help", "stop"}, 0, {"Stop a running daemon", "Usage: narvo-node stop"}, {}},
      {{"status", "--help"}, 0, {"Show daemon status", "Usage: narvo-node status"}, {}},
      {{"restart"}, 2, {}, {"restart", "Usage: narvo-node"}},
      {{"--bogus"}, 2, {}, {"--bogus", "Usage: narvo-node"}},
      {{"start", "extra"}, 2, {}, {"extra"}},
      {{"stop", "--force"}, 2, {}, {"--force"}},
      {{"start", "stop"}, 2, {}, {"stop"}},
      {{"help", "restart"}, 2, {}, {"restart", "Usage: narvo-node"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto r = parse_cli(c.args, out, err);
    const std::string what = testing::PrintToString(c.args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(r)) << what;
    EXPECT_EQ(std::get<ParserExit>(r).status, c.status) << what;
    for (const auto& s : c.out_has) EXPECT_NE(out.str().find(s), std::string::npos) << what << ": " << s << "\n" << out.str();
    for (const auto& s : c.err_has) EXPECT_NE(err.str().find(s), std::string::npos) << what << ": " << s << "\n" << err.str();
    // Success must print nothing on standard error, and failure nothing on standard output, so
    // each answer uses exactly one stream.
    if (c.status == 0) {
      EXPECT_EQ(err.str(), "") << what;
    } else {
      EXPECT_EQ(out.str(), "") << what;
    }
  }
}

}  // namespace
