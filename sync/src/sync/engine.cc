#include "sync/src/sync/engine.h"

#include "core/src/line_limit.h"
#include "core/src/log.h"

namespace narvo::sync {

namespace {
constexpr const char* kTarget = "narvo_sync::sync";
}

SyncEngine::SyncEngine(asio::any_io_executor executor, NodeIdentity self,
                       std::shared_ptr<const core::StoreReader> store, NetworkOptions options)
    : network_handle_(NetworkHandle::start(std::move(executor), std::move(self), store, std::move(options))),
      store_(std::move(store)) {}

void SyncEngine::handle_event(const NetworkEvent& event) {
  // Past ten a minute, discoveries and expiries are summed up (a flood of spoofed records).
  if (auto* d = std::get_if<NetworkEvent::PeerDiscovered>(&event.value)) {
    if (discovered_lines_->admit()) NARVO_LOG(Info, kTarget, "New peer discovered: {}", d->peer_id.to_string());
  } else if (auto* x = std::get_if<NetworkEvent::PeerExpired>(&event.value)) {
    if (expired_lines_->admit()) NARVO_LOG(Info, kTarget, "Peer expired: {}", x->peer_id.to_string());
  } else if (auto* a = std::get_if<NetworkEvent::PeerAuthenticated>(&event.value)) {
    // A peer may hand in a handshake on every stream it opens.
    NARVO_LOG_LIMITED(Info, kTarget, "... and {} more peers authenticated", "Peer {} authenticated as {} ({})",
                      a->peer_id.to_string(), log::escaped(a->node_name), log::escaped(a->node_id));
  }
}

void SyncEngine::drop_run() {
  dropped_ = true;
  network_handle_.close_events();
}

asio::awaitable<std::optional<NetworkOutcome>> SyncEngine::run() {
  if (dropped_) co_return std::nullopt;
  NARVO_LOG(Info, kTarget, "Sync engine running");
  for (;;) {
    std::optional<NetworkEvent> ev = co_await network_handle_.next_event();
    // Dropped while it waited: what the receive brought (an event, or the end that the
    // close made) belongs to nobody.
    if (dropped_) co_return std::nullopt;
    if (!ev) break;
    handle_event(*ev);
  }
  NARVO_LOG(Info, kTarget, "Network event channel closed");
  std::optional<NetworkOutcome> outcome = co_await network_handle_.outcome();
  if (!outcome) co_return unexpected(SyncError::connection_failed("the network task ended without an outcome"));
  co_return std::move(*outcome);
}

}  // namespace narvo::sync
