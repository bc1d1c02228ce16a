// NetworkHandle: the daemon side's ends of the network task's two queues, and the way to
// learn how the task ended.
//
// start() creates the command queue and the event queue (CHANNEL_CAPACITY each), spawns
// network_task on `executor` (it runs on a strand of its own) and returns at once with
// the command sender, the event receiver and the receiver of the task's outcome. Nothing
// waits for the task here.
//
// When the task ends, its outcome is delivered before its event sender is dropped, so a
// caller that has seen the event queue closed finds the outcome at once: success for a
// task that was asked to stop, the SyncError for one that failed (it could not listen).
// A task destroyed unfinished (the runtime ending under it) reports no outcome.
//
// Threading: one caller at a time (the daemon's coroutine); the task runs elsewhere.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "core/src/store.h"
#include "sync/src/network/channel.h"
#include "sync/src/network/messages.h"
#include "sync/src/network/service.h"

namespace narvo::sync {

class NetworkHandle {
 public:
  static NetworkHandle start(asio::any_io_executor executor, NodeIdentity self,
                             std::shared_ptr<const core::StoreReader> store, NetworkOptions options = {});

  // The next event; nullopt once the task has ended and every queued event was taken.
  asio::awaitable<std::optional<NetworkEvent>> next_event() { return event_rx_.receive(); }

  // Closes the event queue from this side: what is queued stays readable, every later
  // send of the task fails at once, and a next_event() that waits is woken.
  void close_events() { event_rx_.close(); }

  // Sends Shutdown (waiting for room); a task that has already gone is no error. Does not
  // wait for the task to end.
  asio::awaitable<void> shutdown();

  // Sends any command (waiting for room); false when the task has gone.
  asio::awaitable<bool> send(NetworkCommand command);

  // How the task ended; waits for its end. nullopt when it was destroyed unfinished, or
  // when the outcome was already taken.
  asio::awaitable<std::optional<NetworkOutcome>> outcome();

 private:
  NetworkHandle(Sender<NetworkCommand> tx, Receiver<NetworkEvent> rx, OneshotReceiver<NetworkOutcome> done)
      : command_tx_(std::move(tx)), event_rx_(std::move(rx)), done_(std::move(done)) {}

  Sender<NetworkCommand> command_tx_;
  Receiver<NetworkEvent> event_rx_;
  std::optional<OneshotReceiver<NetworkOutcome>> done_;
};

}  // namespace narvo::sync
