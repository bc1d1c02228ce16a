/*
 * Defines narvo-node's command line with CLI11 and parses the process arguments against it.
 * cli_command builds a fresh definition each time it is called, and parse_cli relies on that: it
 * parses with one copy and prints a named subcommand's help from a second. Help, version and parse
 * errors are answered on the given streams and come back as a ParserExit. Any other command line
 * comes back as a Cli holding the subcommand it chose, or none.
 */
#include "node/src/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

#include "core/src/log.h"

namespace narvo::node {

namespace {

// Every nonzero exit code from the parser is reported as this status, so all usage errors exit
// with 2.
constexpr int kUsageStatus = 2;

struct Subcommand {
  const char* name;
  const char* help;
  DaemonCommand command;
};

// Both the definition and the mapping of parsed results back to DaemonCommand walk this table, so
// an entry added here is accepted and returned with nothing else to change.
constexpr Subcommand kSubcommands[] = {
    {"start", "Start the daemon (default if no command given)", DaemonCommand::Start},
    {"stop", "Stop a running daemon", DaemonCommand::Stop},
    {"status", "Show daemon status", DaemonCommand::Status},
};

constexpr const char* kHelpCommand = "help";

// The parser's message, a blank line, the usage of the command that failed, and where
// to find more.
std::string usage_failure(const CLI::App* app, const CLI::Error& e) {
  std::string name = app->get_name();
  // Prepends each parent's name, so a failure under `stop` shows the usage as "narvo-node stop".
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  std::string out = std::string("error: ") + e.what() + "\n\n";
  out += CLI::Formatter().make_usage(app, name);
  out += "\nFor more information, try '--help'.\n";
  return out;
}

void print_usage_error(std::ostream& err, const CLI::App* app, const std::string& message) {
  err << usage_failure(app, CLI::ExtrasError(message, CLI::ExitCodes::ExtrasError)) << std::flush;
}

}  // namespace

std::unique_ptr<CLI::App> cli_command() {
  auto app = std::make_unique<CLI::App>("Headless daemon for narvo P2P backup", kProgramName);
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  // Zero or one subcommand is allowed; none leaves Cli::command empty, which means start.
  app->require_subcommand(0, 1);
  app->failure_message(usage_failure);
  for (const auto& s : kSubcommands) app->add_subcommand(s.name, s.help);
  auto* help = app->add_subcommand(kHelpCommand, "Print this message or the help of the given subcommand(s)");
  help->add_option("command", "The subcommand whose help to print");
  return app;
}

std::variant<Cli, ParserExit> parse_cli(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err) {
  auto app = cli_command();
  try {
    // CLI11 takes the arguments last to first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // exit prints help or version on `out` with code 0; otherwise it prints the usage_failure text
    // on `err`.
    const int code = app->exit(e, out, err);
    out << std::flush;
    return ParserExit{code == 0 ? 0 : kUsageStatus};
  }

  if (CLI::App* help = app->get_subcommand(kHelpCommand); help->parsed()) {
    const auto names = help->get_option("command")->results();
    if (names.empty()) {
      out << cli_command()->help() << std::flush;
      return ParserExit{0};
    }
    const std::string& name = names.front();
    // A fresh definition: the parsed one would print the help of `help` itself.
    auto fresh = cli_command();
    CLI::App* target = nullptr;
    try {
      target = fresh->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
      print_usage_error(err, app.get(), "unrecognized subcommand '" + log::escaped(name) + "'");
      return ParserExit{kUsageStatus};
    }
    out << target->help(kProgramName) << std::flush;
    return ParserExit{0};
  }

  Cli cli;
  for (const auto& s : kSubcommands) {
    // At most one subcommand can have parsed, so at most one table entry sets the command.
    if (app->get_subcommand(s.name)->parsed()) cli.command = s.command;
  }
  return cli;
}

}  // namespace narvo::node
