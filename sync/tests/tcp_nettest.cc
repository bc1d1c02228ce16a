/*
 * Tests the TCP transport: a wildcard listener reports its real port and a loopback address,
 * unsupported multiaddrs are refused with a message, a large payload travels both ways after a
 * multistream-select negotiation with half-close, a reset reaches the remote, and dial failures
 * come back as error values. Each test runs one io_context until its coroutines finish. The
 * accepting side runs on the listener's executor and hands each stream to a coroutine on the
 * stream's own executor, while the dialing side runs on a strand.
 */
#include "sync/src/p2p/tcp.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/src/p2p/multistream.h"

namespace narvo::p2p {
namespace {

// Reads until read_some reports an error, end of stream included, and leaves that error in last so
// the caller can check it was eof; bytes from the failing read are not kept.
asio::awaitable<std::vector<std::uint8_t>> read_all(ByteStream& s, std::error_code& last) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    const std::size_t n = co_await s.read_some(buf, last);
    if (last) break;
    out.insert(out.end(), buf, buf + n);
  }
  co_return out;
}

Multiaddr loopback_of(const TcpListener& l) {
  for (const auto& a : l.listen_addresses()) {
    // rfind from position 0 is a prefix test.
    if (a.to_string().rfind("/ip4/127.0.0.1/tcp/", 0) == 0) return a;
  }
  return {};
}

TEST(Tcp, ListensOnAllIpv4AddressesWithASystemPort) {
  asio::io_context io;
  auto l = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(l) << l.error().message();
  const std::string bound = (*l)->bound_address().to_string();
  EXPECT_EQ(bound.rfind("/ip4/0.0.0.0/tcp/", 0), 0u) << bound;
  // Port 0 asked the system for a port, so the bound address must carry the real one.
  EXPECT_NE(bound, "/ip4/0.0.0.0/tcp/0");
  const Multiaddr lo = loopback_of(**l);
  ASSERT_FALSE(lo.empty());
  // The listed loopback address shares the port the wildcard socket is bound to.
  EXPECT_EQ(tcp_endpoint_of(lo)->port(), tcp_endpoint_of((*l)->bound_address())->port());
}

TEST(Tcp, RefusesAddressesItCannotListenOn) {
  asio::io_context io;
  // Refused in turn: a UDP address, a DNS name and an address with no port.
  for (const char* text : {"/ip4/0.0.0.0/udp/0", "/dns4/localhost/tcp/0", "/ip4/127.0.0.1"}) {
    auto l = TcpListener::listen(io.get_executor(), *Multiaddr::parse(text));
    ASSERT_FALSE(l) << text;
    EXPECT_EQ(l.error().message(), std::string("not supported: Multiaddr is not supported: ") + text);
  }
}

TEST(Tcp, StreamsCarryDataHalfCloseAndNegotiation) {
  asio::io_context io;
  auto l = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(l);
  TcpListener& listener = **l;
  const Multiaddr target = loopback_of(listener);

  // 300000 bytes take many 4096-byte reads; i * 7 truncated to a byte repeats only every 256
  // bytes, so a lost or reordered block shows up as a mismatch.
  std::vector<std::uint8_t> big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> server_got, client_got;
  std::optional<Result<std::string>> server_proto, client_proto;
  std::string client_remote;

  asio::co_spawn(listener.get_executor(), [&]() -> asio::awaitable<void> {
    auto s = co_await listener.accept();
    if (!s) co_return;
    std::unique_ptr<TcpStream> stream = std::move(*s);
    // The stream's own executor runs its work.
    auto ex = stream->get_executor();
    // The stream is moved into the lambda's capture, so it lives as long as the coroutine that
    // uses it.
    asio::co_spawn(ex, [&, st = std::move(stream)]() mutable -> asio::awaitable<void> {
      const std::vector<std::string> supported = {"/echo/1.0.0"};
      // The server supports only "/echo/1.0.0" while the client offers "/nope" first, so
      // negotiation has to turn one protocol down before agreeing.
      server_proto = co_await multistream::select_inbound(*st, supported);
      std::error_code ec;
      // Ends only when the client's close_write gives eof; then everything is echoed and the write
      // side closed, which in turn ends the client's read.
      server_got = co_await read_all(*st, ec);
      co_await st->write_all(server_got, ec);
      co_await st->close_write(ec);
    }, asio::detached);
  }, asio::detached);

  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    auto s = co_await tcp_dial(strand, target);
    if (!s) co_return;
    auto& st = **s;
    client_remote = st.remote_address().to_string();
    const std::vector<std::string> protos = {"/nope", "/echo/1.0.0"};
    client_proto = co_await multistream::select_outbound(st, protos);
    std::error_code ec;
    co_await st.write_all(big, ec);
    // Without this half-close the server's read_all would never end, and nothing would be echoed.
    co_await st.close_write(ec);
    client_got = co_await read_all(st, ec);
    // The client's read must end on a clean eof and not on any other error.
    EXPECT_EQ(ec, asio::error::eof);
  }, asio::detached);
  io.run();

  EXPECT_EQ(client_remote, target.to_string());
  ASSERT_TRUE(server_proto && *server_proto);
  ASSERT_TRUE(client_proto && *client_proto);
  EXPECT_EQ(**client_proto, "/echo/1.0.0");
  EXPECT_EQ(server_got, big);
  EXPECT_EQ(client_got, big);
}

TEST(Tcp, ResetAbortsTheRemoteAndDialErrorsAreValues) {
  asio::io_context io;
  auto l = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  TcpListener& listener = **l;
  // A listener on one specific address lists just that bound address.
  EXPECT_EQ(listener.listen_addresses(), std::vector<Multiaddr>{listener.bound_address()});
  std::error_code server_ec;
  asio::co_spawn(listener.get_executor(), [&]() -> asio::awaitable<void> {
    auto s = co_await listener.accept();
    if (!s) co_return;
    std::unique_ptr<TcpStream> st = std::move(*s);
    auto ex = st->get_executor();
    asio::co_spawn(ex, [&, st = std::move(st)]() -> asio::awaitable<void> {
      std::uint8_t buf[16];
      // The first read takes the one byte sent; the second waits until the client's reset arrives
      // and sets server_ec to connection_reset.
      co_await st->read_some(buf, server_ec);
      co_await st->read_some(buf, server_ec);
    }, asio::detached);
  }, asio::detached);
  auto strand = asio::make_strand(io);
  std::optional<Result<std::unique_ptr<TcpStream>>> refused;
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    auto s = co_await tcp_dial(strand, listener.bound_address());
    if (!s) co_return;
    std::error_code ec;
    const std::uint8_t one = 1;
    co_await (*s)->write_all(std::span<const std::uint8_t>(&one, 1), ec);
    (*s)->reset();
    // Nothing listens on the bound port plus one here.
    auto ep = *tcp_endpoint_of(listener.bound_address());
    // The cast keeps the arithmetic in 16 bits, so 65535 would wrap to 0.
    ep.port(static_cast<std::uint16_t>(ep.port() + 1));
    // A refused connection comes back as an error value holding connection_refused, not as an
    // exception.
    refused = co_await tcp_dial(strand, multiaddr_of(ep));
    // A UDP address cannot be dialed over TCP and also fails as a value.
    auto unsupported = co_await tcp_dial(strand, *Multiaddr::parse("/ip4/127.0.0.1/udp/1"));
    EXPECT_FALSE(unsupported);
  }, asio::detached);
  io.run();
  EXPECT_EQ(server_ec, asio::error::connection_reset);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code, asio::error::connection_refused);
}

}  // namespace
}  // namespace narvo::p2p
