// Daemon: the running node of the `start` command, from its construction (configuration,
// store, sync engine with its network task) to its orderly shutdown.
//
// Daemon::create reads the configuration (an error names config.json as its last cause),
// opens the store through `open_store`, starts the sync engine (its network task runs on
// `workers`) with the configuration's three identity texts and a share of the store; the
// configuration is released before it returns. The PID file path is data_dir() joined
// with "daemon.pid".
//
// run(): writes the PID file (write_pid_file, pid_file.h: never through a link) and logs
// "Daemon started with PID {}" (narvo_node::daemon). Then it serves: the sync engine's
// event loop runs until either SIGINT or SIGTERM arrives ("Shutdown signal received") or
// the network task ends on its own. Either way the shutdown follows: "Shutting down
// daemon", Shutdown sent to the task (a task that has gone is no error), the PID file
// removed if it is there (a failure is ignored). After a signal the event loop is dropped
// unfinished: it logs nothing more (the events still queued are never shown) and the event
// queue is closed from this side. run() waits neither for the task to act on Shutdown nor
// for it to end; the task and its share of the store live on until it ends or the runtime
// drops it, and the store closes when the last share goes.
//
// run() returns the I/O error of the PID file write (then nothing else happens: the task,
// already started, is not asked to stop), or, for a network task that ended because it
// failed (it could not listen), an error naming that failure with the operating system's
// reason, logged as ERROR "Network task failed: {}" (narvo_node::daemon), so that the
// process exits with status 1 and a service manager sees the failure. A shutdown by
// signal returns success.
//
// The signal listeners (shutdown_signal.h) are installed when run() starts serving, before
// the event loop logs "Sync engine running", and stay in place until the process ends, so
// a second signal during the shutdown, the store's closing included, does not end the
// process early. A listener that cannot be installed is a panic.
//
// Threading: create() and run() run on the caller's coroutine (the main thread); the
// network task runs on `workers`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/src/expected.h"
#include "core/src/error.h"
#include "core/src/store.h"
#include "node/src/error.h"
#include "sync/src/sync/engine.h"

namespace narvo::node {

using StoreOpener = std::function<Expected<std::shared_ptr<const core::StoreReader>, core::CoreError>()>;

class Daemon {
 public:
  static Expected<std::unique_ptr<Daemon>, Error> create(asio::any_io_executor workers,
                                                                const StoreOpener& open_store,
                                                                sync::NetworkOptions options = {});

  asio::awaitable<Expected<void, Error>> run();

  const std::filesystem::path& pid_file() const { return pid_file_; }

 private:
  Daemon(sync::SyncEngine engine, std::filesystem::path pid_file)
      : sync_engine_(std::move(engine)), pid_file_(std::move(pid_file)) {}

  asio::awaitable<void> shutdown();

  sync::SyncEngine sync_engine_;
  std::filesystem::path pid_file_;
};

// Error of the core, as the executable reports it: its message and its chain of causes.
Error from_core(const core::CoreError& e);

}  // namespace narvo::node
