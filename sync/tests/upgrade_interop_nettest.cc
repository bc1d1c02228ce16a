// Our connection upgrade against the JavaScript libp2p peer, in both directions: TCP,
// multistream-select "/noise", the Noise handshake with each side's identity checked, and
// the multistream-select of "/yamux/1.0.0" over the secure channel. (The multiplexer
// itself is not spoken here, so the JavaScript side fails after that; only what our side
// saw is checked.)
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "sync/src/p2p/tcp.h"
#include "sync/src/p2p/upgrade.h"
#include "sync/tests/support/js_peer.h"

namespace narvo::p2p {
namespace {

using narvo::testing::JsPeer;
using namespace std::chrono_literals;

// Upgrades within as long as a test waits for anything: the JavaScript side is slow at
// its handshake on a loaded machine.
UpgradeOptions patient() {
  UpgradeOptions o;
  o.timeout = narvo::test::kPatience;
  return o;
}

asio::awaitable<void> upgrade_one(std::unique_ptr<TcpStream> raw, const Keypair& identity,
                                  std::optional<Result<UpgradedConnection>>& out) {
  out = co_await upgrade_inbound(std::move(raw), identity, patient());
  // The JavaScript side would now speak Yamux; end the connection instead.
  if (*out) (*out)->stream->reset();
}

class UpgradeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = JsPeer::missing();
    ASSERT_TRUE(missing.empty()) << missing;
  }
};

TEST_F(UpgradeInterop, JavaScriptDialerIsAuthenticated) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  const PeerId local = PeerId::from_public_key(identity.public_key());
  auto l = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l) << l.error().message();
  TcpListener& listener = **l;
  const Multiaddr target = listener.bound_address().with(Multiaddr::p2p(local));

  JsPeer js({"dial", target.to_string(), "--print-id", "--timeout", "120000"});
  ASSERT_TRUE(js.started());
  auto js_id_text = js.read_line();
  ASSERT_TRUE(js_id_text.has_value()) << "the peer printed no id";
  auto js_id = PeerId::parse(*js_id_text);
  ASSERT_TRUE(js_id) << *js_id_text;

  std::optional<Result<UpgradedConnection>> upgraded;
  asio::steady_timer guard(listener.get_executor(), narvo::test::kPatience);
  guard.async_wait([&](std::error_code ec) {
    if (!ec) listener.close();
  });
  asio::co_spawn(listener.get_executor(), [&]() -> asio::awaitable<void> {
    auto s = co_await listener.accept();
    guard.cancel();
    if (!s) co_return;
    std::unique_ptr<TcpStream> raw = std::move(*s);
    auto ex = raw->get_executor();
    asio::co_spawn(ex, upgrade_one(std::move(raw), identity, upgraded), asio::detached);
  }, asio::detached);
  io.run();

  ASSERT_TRUE(upgraded.has_value()) << "no connection came in";
  ASSERT_TRUE(*upgraded) << upgraded->error().message();
  EXPECT_EQ((*upgraded)->remote_peer, *js_id);
  EXPECT_EQ((*upgraded)->stream->remote_peer(), *js_id);
  EXPECT_EQ((*upgraded)->muxer, "/yamux/1.0.0");
  auto code = js.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);  // it could not go on without a multiplexer
}

// What an outbound upgrade gave (the connection itself ends with the io_context).
struct DialOutcome {
  bool done = false;
  std::optional<Error> error;
  std::optional<PeerId> remote;
  std::string muxer;
};

DialOutcome dial_js(const Multiaddr& addr, const Keypair& identity) {
  DialOutcome out;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    auto r = co_await dial_upgraded(strand, addr, identity, patient());
    out.done = true;
    if (!r) {
      out.error = r.error();
      co_return;
    }
    out.remote = r->remote_peer;
    out.muxer = r->muxer;
    r->stream->reset();
  }, asio::detached);
  io.run();
  return out;
}

TEST_F(UpgradeInterop, WeDialAndAuthenticateTheJavaScriptListener) {
  JsPeer js({"listen"});
  ASSERT_TRUE(js.started());
  auto addr_text = js.read_line();
  ASSERT_TRUE(addr_text.has_value()) << "the peer printed no address";
  auto addr = Multiaddr::parse(*addr_text);
  ASSERT_TRUE(addr) << *addr_text;
  ASSERT_TRUE(addr->peer_id().has_value());

  const Keypair identity = Keypair::generate();
  auto ok = dial_js(*addr, identity);
  ASSERT_TRUE(ok.done);
  ASSERT_FALSE(ok.error) << ok.error->message();
  EXPECT_EQ(ok.remote, *addr->peer_id());
  EXPECT_EQ(ok.muxer, "/yamux/1.0.0");

  // The same listener under another peer id is refused once its identity is proven.
  const PeerId other = PeerId::from_public_key(Keypair::generate().public_key());
  auto wrong = dial_js(addr->without_peer_id().with(Multiaddr::p2p(other)), identity);
  ASSERT_TRUE(wrong.done);
  ASSERT_TRUE(wrong.error.has_value());
  EXPECT_EQ(wrong.error->code, make_error_code(Errc::peer_id_mismatch)) << wrong.error->message();
}

}  // namespace
}  // namespace narvo::p2p
