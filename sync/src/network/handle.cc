/*
 * Wires a fresh command queue, event queue and one-shot outcome channel to a detached network
 * task. It also gives the handle its send, shutdown and outcome calls. run_task exists so that the
 * outcome is delivered while an event sender is still alive.
 */
#include "sync/src/network/handle.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace narvo::sync {

namespace {

asio::awaitable<void> run_task(asio::any_io_executor executor, NodeIdentity self,
                               std::shared_ptr<const core::StoreReader> store, Receiver<NetworkCommand> command_rx,
                               Sender<NetworkEvent> event_tx, NetworkOptions options,
                               OneshotSender<NetworkOutcome> done) {
  // network_task releases its service (and with it the event sender) before it returns,
  // so the outcome is sent while the event sender below is still held: whoever sees the
  // event queue close finds the outcome waiting.
  Sender<NetworkEvent> keep = event_tx;
  NetworkOutcome outcome = co_await network_task(std::move(executor), std::move(self), std::move(store),
                                                 std::move(command_rx), std::move(event_tx), std::move(options));
  // A false result (the handle dropped its outcome receiver) is ignored. `keep` is released only
  // after this line, as the coroutine ends.
  done.send(std::move(outcome));
}

}  // namespace

NetworkHandle NetworkHandle::start(asio::any_io_executor executor, NodeIdentity self,
                                   std::shared_ptr<const core::StoreReader> store, NetworkOptions options) {
  auto [command_tx, command_rx] = channel<NetworkCommand>(CHANNEL_CAPACITY);
  auto [event_tx, event_rx] = channel<NetworkEvent>(CHANNEL_CAPACITY);
  auto [done_tx, done_rx] = oneshot<NetworkOutcome>();
  // Nothing awaits this coroutine; its only way back is done_tx. If the coroutine is destroyed
  // unfinished, done_tx closes the one-shot queue, and outcome() then gets nullopt.
  asio::co_spawn(executor,
                 run_task(executor, std::move(self), std::move(store), std::move(command_rx), std::move(event_tx),
                          std::move(options), std::move(done_tx)),
                 asio::detached);
  return NetworkHandle(std::move(command_tx), std::move(event_rx), std::move(done_rx));
}

asio::awaitable<void> NetworkHandle::shutdown() {
  // The send's result is dropped: false only means the task's command receiver is already gone.
  NetworkCommand c = NetworkCommand::Shutdown{};
  (void)co_await command_tx_.send(std::move(c));
}

asio::awaitable<bool> NetworkHandle::send(NetworkCommand command) { return command_tx_.send(std::move(command)); }

asio::awaitable<std::optional<NetworkOutcome>> NetworkHandle::outcome() {
  // After one call done_ is empty, so later calls return nullopt at once without waiting.
  if (!done_) co_return std::nullopt;
  std::optional<NetworkOutcome> r = co_await done_->receive();
  // The receiver is dropped even when it produced nullopt, so the outcome is taken at most once.
  done_.reset();
  co_return r;
}

}  // namespace narvo::sync
