#include "sync/src/p2p/swarm.h"

#include "sync/src/p2p/upgrade.h"

namespace narvo::p2p {

namespace {

asio::awaitable<Result<SecureConnection>> noise_dial(asio::any_io_executor strand, Multiaddr addr,
                                                    std::shared_ptr<const Keypair> identity,
                                                    std::chrono::steady_clock::duration timeout) {
  UpgradeOptions options;
  options.timeout = timeout;
  auto up = co_await dial_upgraded(strand, addr, *identity, std::move(options));
  if (!up) co_return unexpected(up.error());
  co_return SecureConnection{std::move(up->stream), std::move(up->remote_peer), addr.without_peer_id()};
}

asio::awaitable<Result<SecureConnection>> noise_inbound(std::unique_ptr<TcpStream> raw,
                                                       std::shared_ptr<const Keypair> identity,
                                                       std::chrono::steady_clock::duration timeout) {
  Multiaddr from = raw->remote_address();
  UpgradeOptions options;
  options.timeout = timeout;
  auto up = co_await upgrade_inbound(std::move(raw), *identity, std::move(options));
  if (!up) co_return unexpected(up.error());
  co_return SecureConnection{std::move(up->stream), std::move(up->remote_peer), std::move(from)};
}

}  // namespace

SwarmTransport noise_transport(Keypair identity, std::chrono::steady_clock::duration upgrade_timeout) {
  auto id = std::make_shared<const Keypair>(std::move(identity));
  SwarmTransport t;
  t.dial = [id, upgrade_timeout](asio::any_io_executor strand, Multiaddr addr) {
    return noise_dial(std::move(strand), std::move(addr), id, upgrade_timeout);
  };
  t.upgrade_inbound = [id, upgrade_timeout](std::unique_ptr<TcpStream> raw) {
    return noise_inbound(std::move(raw), id, upgrade_timeout);
  };
  return t;
}

}  // namespace narvo::p2p
