// start_daemon: the `start` command (also a command line without a command).
//
// In order, each failure ending the command at once:
// 1. a daemon already runs (the PID file names a live process of this program):
//    "Daemon is already running (PID: <pid>)"; nothing is touched;
// 2. no config.json: "Not initialized. Run 'narvo init' first." before any prompt, with
//    `looking for the configuration "<path>"` as its cause; a config.json that cannot be
//    looked for (a data directory that cannot be searched or is not a directory) is the
//    operating system's error with the same cause, a link to nothing is "No such file or
//    directory" with `following the symbolic link "<path>"`;
// 3. the password (terminal or standard input), the key file's load (its errors with the
//    cause `reading the key file "<path>"`), and its unlock, whose every error reads
//    "Invalid password";
// 4. logs "Starting narvo daemon..." (INFO, narvo_node);
// 5. builds the Daemon (daemon.h): the configuration (its CoreError, with the cause
//    `reading the configuration "<path>"`), the store through `open_store` (its CoreError
//    unchanged), the sync engine with its network task on `workers`;
// 6. runs it: the PID file (pid_file.h), serving until SIGINT, SIGTERM or the network task's end, the
//    shutdown; its error (the PID file write, a network task that failed) ends the command;
// 7. logs "Daemon stopped" (INFO, narvo_node) and succeeds.
//
// Runs on the main thread inside async_main, blocking it for the prompt, the key
// derivation and the store's opening.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>

#include "base/src/expected.h"
#include "node/src/daemon.h"
#include "node/src/error.h"

namespace narvo::node {

asio::awaitable<Expected<void, Error>> start_daemon(asio::any_io_executor workers, StoreOpener open_store);

// The node's own store: `index.db` and `data` in the data directory.
Expected<std::shared_ptr<const core::StoreReader>, core::CoreError> open_node_store();

// Step 3 for the data directory `dir`: reads the password, loads `dir`/keyfile and unlocks
// it; every unlock error reads "Invalid password". Nothing of the password, of the key
// derived from it or of the decrypted key is left in the process afterwards: their buffers
// are wiped, and so are the stack below the caller's frame and the vector registers.
Expected<void, Error> prove_password(const std::filesystem::path& dir);

}  // namespace narvo::node
