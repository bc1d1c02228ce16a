#include "sync/src/p2p/stream_io.h"

#include <asio/error.hpp>

#include "sync/src/p2p/error.h"

namespace narvo::p2p {

asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, std::error_code& ec) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t n = co_await stream.read_some(buf.subspan(got), ec);
    if (ec) {
      if (ec == asio::error::eof && got > 0) ec = make_error_code(Errc::connection_closed);
      co_return;
    }
    got += n;
  }
}

}  // namespace narvo::p2p
