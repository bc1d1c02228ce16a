/*
 * Runs the connection upgrade for a dialer and a listener over an in-memory pipe in one
 * single-threaded io_context, then checks what each side reports. Each side's coroutine stores its
 * result in an Outcome, and the test reads it only after io.run() returns, so both coroutines have
 * finished by then. The cases cover a successful negotiation, a muxer mismatch, a wrong expected
 * peer, and a remote that goes quiet at three points.
 */
#include "sync/src/p2p/upgrade.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "sync/src/p2p/memory_stream.h"
#include "sync/src/p2p/multistream.h"

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;

// What one side's upgrade gave; the connection itself ends inside the io_context.
struct Outcome {
  bool done = false;
  std::optional<Error> error;
  std::optional<PeerId> remote;
  std::string muxer;

  // On failure only the error is recorded, so remote and muxer keep their defaults; done is set in
  // both cases, which lets a test tell "never finished" apart from "failed".
  void take(Result<UpgradedConnection>& r) {
    done = true;
    if (!r) {
      error = r.error();
      return;
    }
    remote = r->remote_peer;
    muxer = r->muxer;
  }
};

// The Outcome is held by reference, so it must outlive io.run(); upgrade_pair keeps it inside the
// Pair it returns.
asio::awaitable<void> outbound(std::unique_ptr<ByteStream> s, const Keypair& id, std::optional<PeerId> expected,
                               UpgradeOptions options, Outcome& out) {
  auto r = co_await upgrade_outbound(std::move(s), id, std::move(expected), std::move(options));
  out.take(r);
}

asio::awaitable<void> inbound(std::unique_ptr<ByteStream> s, const Keypair& id, UpgradeOptions options, Outcome& out) {
  auto r = co_await upgrade_inbound(std::move(s), id, std::move(options));
  out.take(r);
}

struct Pair {
  Outcome dialer, listener;
};

// Both coroutines share one io_context, and io.run() returns only when neither has work left, so
// both Outcomes are filled when p is returned.
Pair upgrade_pair(std::optional<PeerId> expected, UpgradeOptions dial_options, UpgradeOptions listen_options,
                  const Keypair& a, const Keypair& b) {
  Pair p;
  asio::io_context io;
  auto [x, y] = make_memory_pipe(io.get_executor());
  asio::co_spawn(io, outbound(std::move(x), a, std::move(expected), std::move(dial_options), p.dialer), asio::detached);
  asio::co_spawn(io, inbound(std::move(y), b, std::move(listen_options), p.listener), asio::detached);
  io.run();
  return p;
}

TEST(Upgrade, BothSidesAgreeOnNoiseAndYamux) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  // The dialer expects b's peer id and the listener really is b, so both sides should succeed.
  auto p = upgrade_pair(PeerId::from_public_key(b.public_key()), UpgradeOptions{}, UpgradeOptions{}, a, b);
  ASSERT_TRUE(p.dialer.done && p.listener.done);
  // The streamed message is evaluated only when the assertion fails, that is, only when error
  // holds a value.
  ASSERT_FALSE(p.dialer.error) << p.dialer.error->message();
  ASSERT_FALSE(p.listener.error) << p.listener.error->message();
  EXPECT_EQ(p.dialer.remote, PeerId::from_public_key(b.public_key()));
  EXPECT_EQ(p.listener.remote, PeerId::from_public_key(a.public_key()));
  EXPECT_EQ(p.dialer.muxer, "/yamux/1.0.0");
  EXPECT_EQ(p.listener.muxer, "/yamux/1.0.0");
}

TEST(Upgrade, FailsWithoutACommonMuxerOrWithTheWrongPeer) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  UpgradeOptions mplex_only;
  mplex_only.muxers = {"/mplex/6.7.0"};
  // The dialer passes no expected peer, so only the muxer choice can fail: the listener offers
  // mplex alone against the dialer's defaults.
  auto p = upgrade_pair(std::nullopt, UpgradeOptions{}, mplex_only, a, b);
  ASSERT_TRUE(p.dialer.error.has_value());
  EXPECT_EQ(p.dialer.error->code, make_error_code(Errc::negotiation_failed));
  ASSERT_TRUE(p.listener.error.has_value());

  const PeerId someone_else = PeerId::from_public_key(Keypair::generate().public_key());
  // The expected id comes from a third, fresh key, so b's real identity must be rejected by the
  // dialer.
  auto q = upgrade_pair(someone_else, UpgradeOptions{}, UpgradeOptions{}, a, b);
  ASSERT_TRUE(q.dialer.error.has_value());
  EXPECT_EQ(q.dialer.error->code, make_error_code(Errc::peer_id_mismatch));
  ASSERT_TRUE(q.listener.error.has_value());
}

// A remote that opens the connection and then says nothing (or stops half-way) holds the
// upgrade only until its timeout.
TEST(Upgrade, TimesOutOnASilentRemote) {
  const Keypair a = Keypair::generate();
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // multistream messages sent before going silent
  };
  const std::vector<Case> cases = {
      {"silent", {}},
      {"stops after the header", {std::string(multistream::kProtocolId)}},
      {"stops before the noise handshake", {std::string(multistream::kProtocolId), "/noise"}},
  };
  for (const Case& c : cases) {
    Outcome out;
    asio::io_context io;
    auto [x, y] = make_memory_pipe(io.get_executor());
    UpgradeOptions quick;
    // With a 100ms timeout, the 5s bound below shows the upgrade stopped on its own timeout and
    // not on some slower limit.
    quick.timeout = 100ms;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, inbound(std::move(x), a, quick, out), asio::detached);
    // The fake remote ends only when a read reports an error, so io.run() can return only after
    // the upgrade gives up and closes its end.
    asio::co_spawn(io, [&c, y = std::move(y)]() mutable -> asio::awaitable<void> {
      std::error_code ec;
      std::vector<std::uint8_t> m;
      for (const auto& text : c.messages) multistream::append_message(m, text);
      // The silent case has no messages and writes nothing before it starts reading.
      if (!m.empty()) co_await y->write_all(m, ec);
      // Hold the stream open and read until the upgrade gives up and resets it.
      std::uint8_t buf[256];
      while (!ec) co_await y->read_some(buf, ec);
    }, asio::detached);
    io.run();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out.error.has_value()) << c.name;
    EXPECT_EQ(out.error->code, make_error_code(Errc::timeout)) << c.name << ": " << out.error->message();
    EXPECT_LT(took, 5s) << c.name;
  }
}

}  // namespace
}  // namespace narvo::p2p
