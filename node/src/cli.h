// Cli: the command line of narvo-node.
//
//   narvo-node [OPTIONS] [SUBCOMMAND]
//   start    Start the daemon (default if no command given)
//   stop     Stop a running daemon
//   status   Show daemon status
//   help     the help of the program, or of the named subcommand
//   -h/--help, -V/--version
//
// parse_cli answers help and version itself (on `out`, exit status 0) and usage errors
// (the parser's message and the usage on `err`, exit status 2); only a command line that
// names a command, or none, comes back as a Cli.
#pragma once

#include <CLI/App.hpp>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace narvo::node {

enum class DaemonCommand { Start, Stop, Status };

struct Cli {
  std::optional<DaemonCommand> command;  // none: start
};

// The parser has answered the command line itself; the process exits with `status`.
struct ParserExit {
  int status = 0;
};

inline constexpr const char* kProgramName = "narvo-node";
inline constexpr const char* kVersion = "0.1.0";

// The command definition (options, subcommands, help texts, version).
std::unique_ptr<CLI::App> cli_command();

// `args` are the process's arguments without the program name.
std::variant<Cli, ParserExit> parse_cli(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err);

}  // namespace narvo::node
