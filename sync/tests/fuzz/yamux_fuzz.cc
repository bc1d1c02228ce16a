// A Yamux session facing a hostile remote: the input is every byte the remote sends, all
// at once, then its end of stream. The session's own output is drained; the application
// accepts every stream, reads it to its end (so window updates go out), answers a few
// bytes and closes. Never a crash or a hang; memory stays bounded because a remote that
// sends beyond a stream's window ends the session.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sync/src/p2p/memory_stream.h"
#include "sync/src/p2p/yamux.h"

using narvo::p2p::ByteStream;
using narvo::p2p::YamuxConfig;
using narvo::p2p::YamuxSession;
using narvo::p2p::YamuxStream;

namespace {

constexpr std::uint32_t kWindow = 256 * 1024;

asio::awaitable<void> remote(std::unique_ptr<ByteStream> s, std::vector<std::uint8_t> input) {
  std::error_code ec;
  co_await s->write_all(input, ec);
  co_await s->close_write(ec);
  std::uint8_t buf[4096];
  while (!ec) co_await s->read_some(buf, ec);
}

asio::awaitable<void> serve(std::shared_ptr<YamuxStream> st) {
  std::uint8_t buf[1024];
  std::error_code ec;
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = co_await st->read_some(buf, ec);
    if (ec) break;
    total += n;
  }
  (void)total;
  if (ec == asio::error::eof) {
    const std::uint8_t reply[4] = {1, 2, 3, 4};
    co_await st->write_all(reply, ec);
    co_await st->close_write(ec);
  }
}

asio::awaitable<void> app(std::shared_ptr<YamuxSession> session) {
  session->start();
  for (;;) {
    std::error_code ec;
    auto st = co_await session->accept_stream(ec);
    if (ec) break;
    asio::co_spawn(session->get_executor(), serve(std::shared_ptr<YamuxStream>(std::move(st))), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto [a, b] = narvo::p2p::make_memory_pipe(io.get_executor(), 16 * 1024);
  YamuxConfig cfg;
  cfg.window = kWindow;
  cfg.max_streams = 64;
  auto session = YamuxSession::create(std::move(a), (data[0] & 1) ? YamuxSession::Role::Client : YamuxSession::Role::Server, cfg);
  asio::co_spawn(io, app(session), asio::detached);
  asio::co_spawn(io, remote(std::move(b), std::vector<std::uint8_t>(data + 1, data + size)), asio::detached);
  io.run();
  if (!session->is_closed()) std::abort();  // the remote's end of stream ends the session
  return 0;
}
