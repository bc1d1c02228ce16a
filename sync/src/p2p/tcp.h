// The TCP transport: TcpStream (a ByteStream over a connected socket), TcpListener and
// tcp_dial, with the conversions between socket endpoints and multiaddresses.
//
// Threading: a TcpStream runs on its socket's executor (a strand); every operation on it
// is started from a coroutine on that executor, as ByteStream requires. A TcpListener is
// used by one coroutine at a time; the streams it accepts each get a new strand of the
// executor the listener was made with. Sockets have TCP_NODELAY set.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/multiaddr.h"

namespace narvo::p2p {

inline constexpr int kTcpListenBacklog = 1024;

// /ip4/A/tcp/P or /ip6/A/tcp/P (a trailing /p2p component is allowed and ignored).
std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr);
Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& endpoint);

class TcpStream final : public ByteStream {
 public:
  // Takes a connected socket; sets TCP_NODELAY.
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override;
  // Shuts down the sending direction (the remote reads eof).
  asio::awaitable<void> close_write(std::error_code& ec) override;
  // Closes the socket with a zero linger time, so the remote sees a reset.
  void reset() noexcept override;

  // The socket's addresses, taken when the stream was made.
  const Multiaddr& local_address() const { return local_; }
  const Multiaddr& remote_address() const { return remote_; }

 private:
  asio::ip::tcp::socket socket_;
  Multiaddr local_;
  Multiaddr remote_;
};

class TcpListener {
 public:
  // Binds and listens (backlog 1024, address reuse on) on an /ip4 or /ip6 + /tcp address;
  // port 0 lets the system choose. `executor` is the runtime's executor: the acceptor and
  // each accepted stream run on new strands of it.
  static Result<std::unique_ptr<TcpListener>> listen(asio::any_io_executor executor, const Multiaddr& addr);

  // The bound address as the socket reports it (for 0.0.0.0 still 0.0.0.0, with the port).
  const Multiaddr& bound_address() const { return bound_; }
  // The addresses peers can reach: for an unspecified bind address, one per address of a
  // network interface that is up, of the same family, with the bound port; else the bound
  // address itself.
  std::vector<Multiaddr> listen_addresses() const;

  // The next inbound connection, or an error (asio::error::operation_aborted after close()).
  asio::awaitable<Result<std::unique_ptr<TcpStream>>> accept();
  // Stops listening; a pending accept ends with an error. Call on the acceptor's executor.
  void close() noexcept;
  asio::any_io_executor get_executor() { return acceptor_.get_executor(); }

 private:
  TcpListener(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor);
  asio::any_io_executor executor_;
  asio::ip::tcp::acceptor acceptor_;
  Multiaddr bound_;
};

// Connects to /ip4|ip6/A/tcp/P or /dns|dns4|dns6/NAME/tcp/P (a trailing /p2p component is
// ignored here). The socket, and so the stream, runs on `executor`, which should be the
// strand the calling coroutine runs on. No timeout of its own: the caller bounds it.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> tcp_dial(asio::any_io_executor executor, const Multiaddr& addr);

}  // namespace narvo::p2p
