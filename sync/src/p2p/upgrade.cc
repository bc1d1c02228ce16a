/*
 * Each upgrade side arms a Deadline on the raw stream, runs its three steps in order and disarms
 * the Deadline only once all three have succeeded. Any failed step goes through `failed`, which
 * swaps in a timeout error when the deadline caused the failure and logs it at a limited rate.
 * `dial_upgraded` races the TCP dial against a timer of its own, then hands the unspent rest of
 * the timeout to `upgrade_outbound`.
 */
#include "sync/src/p2p/upgrade.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/src/line_limit.h"
#include "core/src/log.h"
#include "sync/src/p2p/multistream.h"
#include "sync/src/p2p/tcp.h"

namespace narvo::p2p {
namespace {

constexpr const char* kLog = "narvo_sync::network::upgrade";

// Resets the bottom stream when the deadline passes first. The timer's handler runs on the
// stream's executor, as does the upgrade, so it never runs between the upgrade's last use
// of the stream and `disarm()`.
class Deadline {
 public:
  // The timer starts counting at construction. The handler holds the shared State rather than
  // `this`, so it stays valid if it runs after the Deadline is gone. A cancelled wait, or a
  // disarmed State, leaves the stream untouched.
  Deadline(ByteStream& bottom, std::chrono::steady_clock::duration timeout)
      : state_(std::make_shared<State>(State{&bottom})), timer_(bottom.get_executor(), timeout) {
    timer_.async_wait([state = state_](std::error_code ec) {
      if (ec || state->bottom == nullptr) return;
      state->fired = true;
      state->bottom->reset();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  // The pointer is cleared before the timer is cancelled, so a handler already queued with a
  // success code still finds null and does not reset the stream.
  void disarm() {
    state_->bottom = nullptr;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    ByteStream* bottom;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

// When the deadline fired, the error the reset caused in the current step is replaced by
// Errc::timeout, so the caller sees why the step failed.
Error failed(const Deadline& deadline, const UpgradeOptions& options, Error e, const char* side) {
  if (deadline.fired()) e = make_error(Errc::timeout, fmt::format("connection upgrade did not finish within {}", seconds(options.timeout)));
  // Inbound ones fail as often as anyone likes to open connections and drop them.
  NARVO_LOG_LIMITED(Debug, kLog, "... and {} more upgrades failed", "{} upgrade failed: {}", side, e.message());
  return e;
}

}  // namespace

asio::awaitable<Result<UpgradedConnection>> upgrade_outbound(std::unique_ptr<ByteStream> raw, const Keypair& identity,
                                                             std::optional<PeerId> expected_remote, UpgradeOptions options) {
  // Declared first, so its destructor disarms the timer on every exit path.
  Deadline deadline(*raw, options.timeout);
  // One security protocol only, so the proposal goes out lazily with the first handshake
  // message; the listener's answer is taken before its first handshake message.
  auto sec = co_await multistream::select_outbound_lazy(std::move(raw), std::string(noise::kProtocolId));
  if (!sec) co_return unexpected(failed(deadline, options, sec.error(), "outbound"));
  noise::HandshakeOptions hs;
  hs.expected_remote = std::move(expected_remote);
  auto session = co_await noise::handshake(std::move(*sec), noise::Role::Initiator, identity, std::move(hs));
  if (!session) co_return unexpected(failed(deadline, options, session.error(), "outbound"));
  auto mux = co_await multistream::select_outbound(**session, options.muxers);
  if (!mux) co_return unexpected(failed(deadline, options, mux.error(), "outbound"));
  deadline.disarm();
  PeerId remote = (*session)->remote_peer();
  co_return UpgradedConnection{std::move(*session), std::move(remote), std::move(*mux)};
}

asio::awaitable<Result<UpgradedConnection>> upgrade_inbound(std::unique_ptr<ByteStream> raw, const Keypair& identity,
                                                            UpgradeOptions options) {
  Deadline deadline(*raw, options.timeout);
  const std::vector<std::string> security = {std::string(noise::kProtocolId)};
  // Selects on the borrowed stream, so `raw` can still be moved into the handshake afterwards.
  auto sec = co_await multistream::select_inbound(*raw, security);
  if (!sec) co_return unexpected(failed(deadline, options, sec.error(), "inbound"));
  auto session = co_await noise::handshake(std::move(raw), noise::Role::Responder, identity);
  if (!session) co_return unexpected(failed(deadline, options, session.error(), "inbound"));
  auto mux = co_await multistream::select_inbound(**session, options.muxers);
  if (!mux) co_return unexpected(failed(deadline, options, mux.error(), "inbound"));
  deadline.disarm();
  PeerId remote = (*session)->remote_peer();
  co_return UpgradedConnection{std::move(*session), std::move(remote), std::move(*mux)};
}

asio::awaitable<Result<UpgradedConnection>> dial_upgraded(asio::any_io_executor executor, const Multiaddr& addr,
                                                          const Keypair& identity, UpgradeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor, options.timeout);
  // The `||` operator cancels whichever operation loses. Variant index 0 holds the dial's result
  // and index 1 the timer's.
  auto first = co_await (tcp_dial(executor, addr) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    NARVO_LOG(Debug, kLog, "dial of {} timed out", addr.to_string());
    co_return unexpected(make_error(Errc::timeout, fmt::format("connecting to {} took over {}", addr.to_string(), seconds(options.timeout))));
  }
  auto stream = std::move(std::get<0>(first));
  if (!stream) {
    NARVO_LOG(Debug, kLog, "dial of {} failed: {}", addr.to_string(), stream.error().message());
    co_return unexpected(stream.error());
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  // Example: with a timeout of 10 s and a dial that took 3 s, 7 s remain for the upgrade. If the
  // dial took longer than the timeout, the upgrade gets zero, and its Deadline fires at once.
  options.timeout = options.timeout > spent ? options.timeout - spent : std::chrono::steady_clock::duration::zero();
  co_return co_await upgrade_outbound(std::move(*stream), identity, addr.peer_id(), std::move(options));
}

}  // namespace narvo::p2p
