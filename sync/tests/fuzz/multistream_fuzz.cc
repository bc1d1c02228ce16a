// multistream-select from a hostile dialer or listener: the input is what the remote
// sends, all at once and then its end of stream. Never a crash or a hang, and the
// negotiation ends either agreed on a supported protocol or with an error.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync/src/p2p/memory_stream.h"
#include "sync/src/p2p/multistream.h"

namespace ms = narvo::p2p::multistream;
using narvo::p2p::ByteStream;

namespace {

asio::awaitable<void> remote(std::unique_ptr<ByteStream> s, std::vector<std::uint8_t> input) {
  std::error_code ec;
  co_await s->write_all(input, ec);
  co_await s->close_write(ec);
  std::uint8_t buf[512];
  while (!ec) co_await s->read_some(buf, ec);
}

asio::awaitable<void> local(std::unique_ptr<ByteStream> s, bool listener) {
  const std::vector<std::string> protocols = {"/noise", "/yamux/1.0.0"};
  auto r = listener ? co_await ms::select_inbound(*s, protocols) : co_await ms::select_outbound(*s, protocols);
  if (r && *r != protocols[0] && *r != protocols[1]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ms::parse_message(std::span<const std::uint8_t>(data, size));
  if (size == 0) return 0;
  asio::io_context io;
  auto [a, b] = narvo::p2p::make_memory_pipe(io.get_executor(), 4096);
  asio::co_spawn(io, local(std::move(a), (data[0] & 1) != 0), asio::detached);
  asio::co_spawn(io, remote(std::move(b), std::vector<std::uint8_t>(data + 1, data + size)), asio::detached);
  io.run();
  return 0;
}
