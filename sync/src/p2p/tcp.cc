/*
 * Translates between multiaddrs and TCP endpoints, and wraps asio TCP sockets as the streams and
 * listeners the transport builds on. tcp_endpoint_of and multiaddr_of convert /ip4 or /ip6 plus
 * /tcp addresses in both directions. TcpStream gives a socket reads, whole writes, a half-close
 * and an abortive reset, with failures reported through an error_code. TcpListener binds, reports
 * where it listens, and accepts each connection on a fresh strand. tcp_dial connects to a literal
 * address, or first resolves a /dns, /dns4 or /dns6 name.
 */
#include "sync/src/p2p/tcp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <asio/connect.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/src/line_limit.h"
#include "core/src/log.h"

namespace narvo::p2p {
namespace {

constexpr const char* kLog = "narvo_sync::network::tcp";

// The port is the component's two bytes, big-endian: value {0x1F, 0x90} gives 0x1F90 = 8080.
// Callers check first that there are exactly two bytes.
std::uint16_t port_of(const Component& c) { return static_cast<std::uint16_t>(c.value[0] << 8 | c.value[1]); }

// When the endpoint cannot be read, for example because the peer already disconnected, this gives
// an empty Multiaddr instead of throwing.
Multiaddr safe_endpoint(const asio::ip::tcp::socket& s, bool remote) {
  std::error_code ec;
  auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return Multiaddr();
  return multiaddr_of(ep);
}

}  // namespace

// After any /p2p suffix is stripped, exactly two components are accepted: ip4 (4 bytes) or ip6 (16
// bytes), then tcp (2 bytes). Anything else, DNS names included, gives nullopt.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr) {
  const Multiaddr base = addr.without_peer_id();
  const auto& cs = base.components();
  if (cs.size() != 2 || cs[1].proto != Proto::Tcp || cs[1].value.size() != 2) return std::nullopt;
  if (cs[0].proto == Proto::Ip4 && cs[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), cs[0].value.data(), 4);
    return asio::ip::tcp::endpoint(asio::ip::address_v4(b), port_of(cs[1]));
  }
  if (cs[0].proto == Proto::Ip6 && cs[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), cs[0].value.data(), 16);
    return asio::ip::tcp::endpoint(asio::ip::address_v6(b), port_of(cs[1]));
  }
  return std::nullopt;
}

Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address a = endpoint.address();
  // A v4-mapped IPv6 address (::ffff:a.b.c.d) is reported as /ip4, so one remote shows a single
  // form whichever socket family accepted it.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  Multiaddr m;
  if (a.is_v4()) {
    m = m.with(Multiaddr::ip4(a.to_v4().to_bytes()));
  } else {
    m = m.with(Multiaddr::ip6(a.to_v6().to_bytes()));
  }
  return m.with(Multiaddr::tcp(endpoint.port()));
}

// ---- TcpStream

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  // Nagle's algorithm is turned off so that small protocol messages leave at once; a failure to
  // set this is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  local_ = safe_endpoint(socket_, false);
  remote_ = safe_endpoint(socket_, true);
}

TcpStream::~TcpStream() {
  std::error_code ec;
  socket_.close(ec);
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf, std::error_code& ec) {
  ec.clear();
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  // On any failure, end of stream included (asio reports it as eof), the result is 0 with ec set,
  // so callers must check ec.
  if (ec) co_return 0;
  co_return n;
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> data, std::error_code& ec) {
  ec.clear();
  // async_write completes only when all of data is written, or when it fails with ec set.
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpStream::close_write(std::error_code& ec) {
  ec.clear();
  // This is a half-close: the peer reads end of stream, while reads on this side continue.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::reset() noexcept {
  std::error_code ec;
  if (!socket_.is_open()) return;
  // A zero-timeout linger makes close abort the connection with a TCP RST and discard unsent data,
  // instead of closing it in order.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

// ---- TcpListener

TcpListener::TcpListener(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor)
    : executor_(std::move(executor)), acceptor_(std::move(acceptor)) {
  std::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  // If the local endpoint cannot be read, bound_ stays empty and listen_addresses returns nothing.
  if (!ec) bound_ = multiaddr_of(ep);
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor executor, const Multiaddr& addr) {
  auto ep = tcp_endpoint_of(addr);
  // An address carrying /p2p is refused here, even though tcp_endpoint_of would strip it.
  if (!ep || addr.peer_id()) {
    return unexpected(make_error(Errc::unsupported, fmt::format("Multiaddr is not supported: {}", addr.to_string())));
  }
  asio::ip::tcp::acceptor acceptor(asio::make_strand(executor));
  std::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // With v6_only set, an IPv6 listener takes no IPv4 connections, so those need their own /ip4
  // listen, which may use the same port.
  if (!ec && ep->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(kTcpListenBacklog, ec);
  // Each step runs only if the previous one succeeded, so the first failure is the one reported,
  // together with the address.
  if (ec) return unexpected(make_error(ec, fmt::format("listen on {}", addr.to_string())));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(executor), std::move(acceptor)));
}

std::vector<Multiaddr> TcpListener::listen_addresses() const {
  auto ep = tcp_endpoint_of(bound_);
  if (!ep) return {};
  if (!ep->address().is_unspecified()) return {bound_};
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  const bool v4 = ep->address().is_v4();
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(Multiaddr().with(Multiaddr::ip4(b)).with(Multiaddr::tcp(ep->port())));
    } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(Multiaddr().with(Multiaddr::ip6(b)).with(Multiaddr::tcp(ep->port())));
    }
  }
  freeifaddrs(list);
  return out;
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> TcpListener::accept() {
  for (;;) {
    std::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor_.async_accept(asio::make_strand(executor_), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::make_unique<TcpStream>(std::move(socket));
    // A connection that went away before it was accepted does not end the listener.
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
    // Out of descriptors under a flood of connections, every accept fails alike.
    if (ec != asio::error::operation_aborted)
      NARVO_LOG_LIMITED(Warn, kLog, "... and {} more accepts failed", "accept on {} failed: {}", bound_.to_string(),
                        ec.message());
    // Any other error ends this accept with that error, operation_aborted from close() included;
    // only that one is left out of the rate-limited warning.
    co_return unexpected(make_error(ec, "accept"));
  }
}

void TcpListener::close() noexcept {
  std::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> tcp_dial(asio::any_io_executor executor, const Multiaddr& addr) {
  // The socket, and every stream made from it, runs on the caller's executor.
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  if (auto ep = tcp_endpoint_of(addr)) {
    co_await socket.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(make_error(ec, fmt::format("connect to {}", addr.to_string())));
    co_return std::make_unique<TcpStream>(std::move(socket));
  }
  const Multiaddr base = addr.without_peer_id();
  const auto& cs = base.components();
  const bool named = cs.size() == 2 && (cs[0].proto == Proto::Dns || cs[0].proto == Proto::Dns4 || cs[0].proto == Proto::Dns6) &&
                     cs[1].proto == Proto::Tcp && cs[1].value.size() == 2;
  if (!named) {
    co_return unexpected(make_error(Errc::unsupported, fmt::format("Multiaddr is not supported: {}", addr.to_string())));
  }
  asio::ip::tcp::resolver resolver(executor);
  const std::string host(cs[0].value.begin(), cs[0].value.end());
  // numeric_service passes the port as a number, so the service name is never looked up.
  auto results = co_await resolver.async_resolve(host, std::to_string(port_of(cs[1])), asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(make_error(ec, fmt::format("resolve {}", log::escaped(host))));
  std::vector<asio::ip::tcp::endpoint> eps;
  for (const auto& r : results) {
    const auto& a = r.endpoint().address();
    // Dns4 keeps only IPv4 results and Dns6 only IPv6 ones; plain dns keeps them all.
    if ((cs[0].proto == Proto::Dns4 && !a.is_v4()) || (cs[0].proto == Proto::Dns6 && !a.is_v6())) continue;
    eps.push_back(r.endpoint());
  }
  if (eps.empty()) co_return unexpected(make_error(asio::error::host_not_found, log::escaped(host)));
  // The endpoints are tried in resolver order until one connects; when every one fails, ec holds
  // the failure.
  co_await asio::async_connect(socket, eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(make_error(ec, fmt::format("connect to {}", addr.to_string())));
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace narvo::p2p
