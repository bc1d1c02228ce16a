// The short commands: `status` and `stop`, answered from the PID file.
//
// status: "Daemon is not running", or "Daemon is running (PID: <pid>)".
// stop:   "Daemon is not running", or "Stopping daemon (PID: <pid>)..." and then runs
//         `kill -TERM <pid>` (found through PATH, standard streams inherited) and prints
//         "Daemon stopped" when it succeeds; a failed kill is logged as "Failed to stop
//         daemon" (ERROR, narvo_node) and still counts as success. stop only sends the
//         signal: it neither waits for the daemon nor touches the PID file.
//
// Output goes to standard output; a failed write is ignored. Runs on the main thread.
#pragma once

#include "base/src/expected.h"
#include "node/src/error.h"

namespace narvo::node {

// Always succeeds.
Expected<void, Error> daemon_status();

// Fails only when `kill` cannot be started or waited for.
Expected<void, Error> stop_daemon();

}  // namespace narvo::node
