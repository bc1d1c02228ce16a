// Many connections at once over TCP on a multi-threaded runtime: each connection on its
// own strand, upgraded, then carrying data both ways through Noise.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/src/p2p/tcp.h"
#include "sync/src/p2p/upgrade.h"
#include "tests/support/eventually.h"

namespace narvo::p2p {
namespace {

// accept_all stops after this many accepts, so once every connection is served the io_context runs
// out of work and the threads return.
constexpr int kConnections = 8;

// Upgrades within as long as a test waits for anything: eight handshakes at once are slow on
// a loaded machine under ThreadSanitizer.
UpgradeOptions patient() {
  UpgradeOptions o;
  o.timeout = narvo::test::kPatience;
  return o;
}

// 150000 bytes per client, offset by the seed, so an echo crossed between two connections would
// not compare equal.
std::vector<std::uint8_t> payload(int seed) {
  std::vector<std::uint8_t> v(150000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(seed));
  return v;
}

// Any error, end of stream included, ends the read; whatever came before it is returned.
asio::awaitable<std::vector<std::uint8_t>> read_to_end(ByteStream& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await s.read_some(buf, ec);
    if (ec) break;
    out.insert(out.end(), buf, buf + n);
  }
  co_return out;
}

// Echoes everything back, then closes its side.
asio::awaitable<void> serve(std::unique_ptr<TcpStream> raw, const Keypair& id, std::atomic<int>& served) {
  // Runs on the stream's own executor; a failed upgrade ends this connection without counting it.
  auto up = co_await upgrade_inbound(std::move(raw), id, patient());
  if (!up) co_return;
  auto data = co_await read_to_end(*up->stream);
  std::error_code ec;
  co_await up->stream->write_all(data, ec);
  co_await up->stream->close_write(ec);
  // Counted only when ec is clear after the final close_write.
  if (!ec) served.fetch_add(1);
}

// Accepts exactly kConnections streams and gives each its own coroutine on the stream's executor.
asio::awaitable<void> accept_all(TcpListener& listener, const Keypair& id, std::atomic<int>& served) {
  for (int i = 0; i < kConnections; ++i) {
    auto s = co_await listener.accept();
    if (!s) co_return;
    auto ex = (*s)->get_executor();
    asio::co_spawn(ex, serve(std::move(*s), id, served), asio::detached);
  }
}

asio::awaitable<void> write_and_close(ByteStream& s, const std::vector<std::uint8_t>& data) {
  std::error_code ec;
  co_await s.write_all(data, ec);
  co_await s.close_write(ec);
}

asio::awaitable<void> client(asio::any_io_executor strand, Multiaddr target, const Keypair& id, int seed,
                             std::atomic<int>& echoed) {
  using namespace asio::experimental::awaitable_operators;
  // Dials and upgrades in one step; the target carries the server's peer id, which the handshake
  // checks.
  auto up = co_await dial_upgraded(strand, target, id, patient());
  if (!up) co_return;
  const auto data = payload(seed);
  // (void && T gives T.)
  auto back = co_await (write_and_close(*up->stream, data) && read_to_end(*up->stream));
  if (back == data) echoed.fetch_add(1);
}

TEST(UpgradeOverTcp, ConcurrentConnectionsOnAThreadPool) {
  asio::io_context io;
  const Keypair server_id = Keypair::generate();
  auto l = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  const Multiaddr target = (*l)->bound_address().with(Multiaddr::p2p(PeerId::from_public_key(server_id.public_key())));
  std::atomic<int> served{0}, echoed{0};
  asio::co_spawn((*l)->get_executor(), accept_all(**l, server_id, served), asio::detached);
  std::vector<Keypair> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(Keypair::generate());
  for (int i = 0; i < kConnections; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, client(strand, target, clients[static_cast<std::size_t>(i)], i, echoed), asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run the same io_context, so handlers of different connections run in parallel
  // while each connection's strand keeps its own handlers in order.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kConnections);
  // Every client must get back exactly the bytes it sent.
  EXPECT_EQ(echoed.load(), kConnections);
}

}  // namespace
}  // namespace narvo::p2p
