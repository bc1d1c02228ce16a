// The entry's asynchronous main and the process's exit status.
//
// async_main sets up logging (before the command line is read, so it is in force for help
// and usage errors too, which log nothing), parses the command line and runs one command:
// none or `start` runs start_daemon, `stop` stop_daemon, `status` daemon_status. It runs
// on the main thread (Runtime::block_on); the runtime's workers run what commands spawn.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "node/src/error.h"
#include "node/src/runtime.h"

namespace narvo::node {

// How async_main ended.
struct MainOutcome {
  std::optional<int> parser_status;  // help, version or a usage error, answered by the parser
  std::optional<Error> error;        // the command's error
};

// `args`: the process's arguments without the program name.
asio::awaitable<MainOutcome> async_main(Runtime& runtime, std::vector<std::string> args);

// Writes the error report (if any) to standard error and gives the exit status: 0 for
// success, help and version, 1 for a command's error, 2 for a usage error.
int finish(const MainOutcome& outcome);

}  // namespace narvo::node
