// The connection upgrade: a raw TCP stream becomes an authenticated, encrypted stream on
// which a stream multiplexer has been agreed.
//
//   1. multistream-select "/noise" on the raw stream (a dialer proposes it lazily: its
//      first handshake message follows the proposal without waiting for the answer);
//   2. the Noise XX handshake (the dialer checks that the remote is the peer it dialled);
//   3. multistream-select of the muxer ("/yamux/1.0.0") on the secure stream.
//
// The result hands the secure stream, with the muxer agreed and nothing of its traffic
// read, to the multiplexer. An upgrade that does not finish within its timeout (10 s by
// default) fails with Errc::timeout: the raw stream is reset and every pending operation
// ends. Failures are logged at debug level with target "narvo_sync::network::upgrade".
//
// Threading: call from a coroutine that runs on the raw stream's executor (its strand);
// the timeout fires on that executor too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/p2p/noise.h"

namespace narvo::p2p {

inline constexpr std::chrono::seconds kUpgradeTimeout{10};
inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

struct UpgradedConnection {
  std::unique_ptr<noise::NoiseSession> stream;  // owns the raw stream below it
  PeerId remote_peer;
  std::string muxer;  // the multiplexer protocol agreed
};

struct UpgradeOptions {
  // (Built without an initializer list, which g++ 12 cannot copy into a coroutine frame.)
  std::vector<std::string> muxers = std::vector<std::string>(1, std::string(kYamuxProtocolId));
  std::chrono::steady_clock::duration timeout = kUpgradeTimeout;
};

// The dialer's side. With `expected_remote`, a remote proving another identity fails the
// upgrade with Errc::peer_id_mismatch.
asio::awaitable<Result<UpgradedConnection>> upgrade_outbound(std::unique_ptr<ByteStream> raw, const Keypair& identity,
                                                             std::optional<PeerId> expected_remote, UpgradeOptions options);

// The listener's side.
asio::awaitable<Result<UpgradedConnection>> upgrade_inbound(std::unique_ptr<ByteStream> raw, const Keypair& identity,
                                                            UpgradeOptions options);

// Connects to `addr` over TCP and upgrades the connection, all within `options.timeout`.
// The peer id of a trailing /p2p component is the expected remote. The connection runs
// on `executor`, which must be the strand the calling coroutine runs on.
asio::awaitable<Result<UpgradedConnection>> dial_upgraded(asio::any_io_executor executor, const Multiaddr& addr,
                                                          const Keypair& identity, UpgradeOptions options);

// The same with the default options. (Plain functions: g++ 12 mishandles default
// arguments of class type in calls of coroutines.)
inline asio::awaitable<Result<UpgradedConnection>> upgrade_outbound(std::unique_ptr<ByteStream> raw, const Keypair& identity,
                                                                    std::optional<PeerId> expected_remote) {
  return upgrade_outbound(std::move(raw), identity, std::move(expected_remote), UpgradeOptions{});
}
inline asio::awaitable<Result<UpgradedConnection>> upgrade_inbound(std::unique_ptr<ByteStream> raw, const Keypair& identity) {
  return upgrade_inbound(std::move(raw), identity, UpgradeOptions{});
}
inline asio::awaitable<Result<UpgradedConnection>> dial_upgraded(asio::any_io_executor executor, const Multiaddr& addr,
                                                                 const Keypair& identity) {
  return dial_upgraded(std::move(executor), addr, identity, UpgradeOptions{});
}

}  // namespace narvo::p2p
