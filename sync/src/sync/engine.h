// SyncEngine: the daemon's side of the network task. It starts the task, logs every
// NetworkEvent the task reports, and sends the one command the daemon gives, Shutdown.
//
// Log events (target "narvo_sync::sync", INFO):
//   "Sync engine running"                     when run() starts
//   "New peer discovered: {}"                 PeerDiscovered (the peer id)
//   "Peer expired: {}"                        PeerExpired
//   "Peer {} authenticated as {} ({})"        PeerAuthenticated: peer id, node name, node id
//                                             (the peer's own texts, escaped)
//   "Network event channel closed"            the task has ended and its events are taken
//
// run() returns once the event queue is closed, with how the task ended, so that the
// daemon can tell a task that failed (it could not listen) from one that was asked to
// stop. drop_run() ends a run() unfinished instead, without waiting for the task: run()
// then returns nothing at its next step, and logs nothing more. The engine holds the
// daemon side's share of the store, which it never reads.
//
// Threading: the daemon's coroutine alone uses it; run(), drop_run() and shutdown() may
// interleave on that coroutine's executor (run() waits only in its event receive).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "core/src/store.h"
#include "sync/src/network/handle.h"
#include "core/src/line_limit.h"
#include "sync/src/network/messages.h"

namespace narvo::sync {

class SyncEngine {
 public:
  SyncEngine(asio::any_io_executor executor, NodeIdentity self, std::shared_ptr<const core::StoreReader> store,
             NetworkOptions options = {});

  // Logs every event until the event queue closes, then "Network event channel closed";
  // returns the task's outcome (a task destroyed unfinished counts as a failure). Returns
  // nullopt, with no further line, once drop_run() was called.
  asio::awaitable<std::optional<NetworkOutcome>> run();

  // Drops the event loop: the events still queued are never logged, the event queue is
  // closed from this side (the task's later sends fail, and it drops those events as for
  // a daemon side that is gone), and a run() that waits in its receive is woken to return
  // nullopt. Neither waits for the task nor asks it to stop; that is shutdown()'s.
  void drop_run();

  // Sends Shutdown to the task; a task that has gone is no error.
  asio::awaitable<void> shutdown() { return network_handle_.shutdown(); }

  NetworkHandle& network_handle() { return network_handle_; }

  // Logs one event; past ten a minute, discoveries (and expiries) are summed up in one
  // line "... and N more peers discovered" (expired) with the first line of a later minute,
  // and so are authentications ("... and N more peers authenticated"), which a peer may
  // repeat on every stream it opens.
  void handle_event(const NetworkEvent& event);

 private:
  NetworkHandle network_handle_;
  std::shared_ptr<const core::StoreReader> store_;
  bool dropped_ = false;
  // (Held apart: a limit stays where it was made, and the engine moves.)
  std::unique_ptr<log::LineLimit> discovered_lines_ =
      std::make_unique<log::LineLimit>(log::Level::Info, "narvo_sync::sync", "... and {} more peers discovered");
  std::unique_ptr<log::LineLimit> expired_lines_ =
      std::make_unique<log::LineLimit>(log::Level::Info, "narvo_sync::sync", "... and {} more peers expired");
};

}  // namespace narvo::sync
