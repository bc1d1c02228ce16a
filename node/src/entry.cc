/*
 * Runs one command and turns how it ended into an exit status. async_main parses the arguments,
 * dispatches to start, stop or status, and packs either the parser's own status or the command's
 * error into a MainOutcome. finish then prints any error report and maps that outcome to a status.
 */
#include "node/src/entry.h"

#include <iostream>
#include <variant>

#include "node/src/cli.h"
#include "node/src/console.h"
#include "node/src/control.h"
#include "node/src/logging.h"
#include "node/src/start.h"

namespace narvo::node {

asio::awaitable<MainOutcome> async_main(Runtime& runtime, std::vector<std::string> args) {
  init_logging();

  auto parsed = parse_cli(args, std::cout, std::cerr);
  // Help, version and usage errors end here with the parser's status, and no command runs.
  if (const auto* exit = std::get_if<ParserExit>(&parsed)) co_return MainOutcome{exit->status, std::nullopt};
  const Cli cli = std::get<Cli>(parsed);

  Expected<void, Error> result;
  // With no subcommand the program starts the daemon.
  switch (cli.command.value_or(DaemonCommand::Start)) {
    case DaemonCommand::Start: result = co_await start_daemon(runtime.executor(), open_node_store); break;
    case DaemonCommand::Stop: result = stop_daemon(); break;
    case DaemonCommand::Status: result = daemon_status(); break;
  }
  if (!result) co_return MainOutcome{std::nullopt, std::move(result).error()};
  co_return MainOutcome{};
}

int finish(const MainOutcome& outcome) {
  // The parser's status wins: such an outcome carries no error.
  if (outcome.parser_status) return *outcome.parser_status;
  if (outcome.error) {
    print_err(error_report(*outcome.error));
    return 1;
  }
  return 0;
}

}  // namespace narvo::node
