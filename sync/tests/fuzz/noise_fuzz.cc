// The Noise handshake and transport from a hostile remote. The first input byte picks the
// target: the handshake payload decoder, a responder taking the input as message 1 and
// then message 3, an initiator taking it as message 2, or a session reading it as its
// transport stream. Never a crash; a hostile handshake never completes.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sync/src/p2p/memory_stream.h"
#include "sync/src/p2p/noise.h"

namespace noise = narvo::p2p::noise;
using narvo::p2p::ByteStream;
using narvo::p2p::Keypair;

namespace {

const Keypair& identity() {
  static const Keypair k = Keypair::from_seed(noise::Key{42});
  return k;
}

// Splits the input at a 2-byte big-endian length into (first, rest).
std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> split(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return {in, {}};
  const std::size_t n = std::min<std::size_t>(in.size() - 2, static_cast<std::size_t>(in[0]) << 8 | in[1]);
  return {in.subspan(2, n), in.subspan(2 + n)};
}

asio::awaitable<void> feed(std::unique_ptr<ByteStream> s, std::vector<std::uint8_t> input) {
  std::error_code ec;
  co_await s->write_all(input, ec);
  co_await s->close_write(ec);
  std::uint8_t buf[512];
  while (!ec) co_await s->read_some(buf, ec);
}

asio::awaitable<void> read_session(std::unique_ptr<ByteStream> s) {
  auto r = co_await noise::handshake(std::move(s), noise::Role::Responder, identity());
  if (r) std::abort();  // the input cannot hold a valid initiator's handshake
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)noise::HandshakePayload::decode(in);
      break;
    case 1: {
      noise::Handshake resp(noise::Role::Responder, identity());
      auto [m1, m3] = split(in);
      if (!resp.read_message(m1)) break;
      if (!resp.write_message()) break;  // e.g. a remote key of small order
      if (resp.read_message(m3)) std::abort();  // no valid initiator without its keys
      break;
    }
    case 2: {
      noise::Handshake init(noise::Role::Initiator, identity());
      if (!init.write_message()) std::abort();
      if (init.read_message(in)) std::abort();  // the responder must answer our fresh key
      break;
    }
    case 3: {
      asio::io_context io;
      auto [a, b] = narvo::p2p::make_memory_pipe(io.get_executor(), 4096);
      asio::co_spawn(io, read_session(std::move(a)), asio::detached);
      asio::co_spawn(io, feed(std::move(b), std::vector<std::uint8_t>(in.begin(), in.end())), asio::detached);
      io.run();
      break;
    }
  }
  return 0;
}
