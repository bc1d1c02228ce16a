#include "sync/src/p2p/stream_io.h"

#include <asio/error.hpp>

#include <algorithm>

#include "sync/src/p2p/error.h"
#include "sync/src/p2p/large_block.h"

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

namespace {
constexpr std::size_t kReadBlockShare = 8;  // a block is 1/8 of what arrived so far
constexpr std::size_t kMinReadBlock = 64 * 1024;
constexpr std::size_t kMaxReadBlock = 4 * 1024 * 1024;
}  // namespace

asio::awaitable<std::vector<std::uint8_t>> read_message(ByteStream& stream, std::size_t limit, std::error_code& ec) {
  ec.clear();
  std::vector<LargeBytes> blocks;
  std::size_t total = 0;
  std::size_t filled = 0;  // bytes in the last block
  while (total < limit) {
    if (blocks.empty() || filled == blocks.back().size()) {
      const std::size_t size =
          std::min(std::clamp(total / kReadBlockShare, kMinReadBlock, kMaxReadBlock), limit - total);
      blocks.emplace_back(size);
      filled = 0;
    }
    LargeBytes& block = blocks.back();
    std::error_code rec;
    const std::size_t n = co_await stream.read_some(std::span(block.data() + filled, block.size() - filled), rec);
    filled += n;
    total += n;
    if (rec == asio::error::eof) break;
    if (rec) {
      ec = rec;
      co_return std::vector<std::uint8_t>();
    }
    if (n == 0) break;  // a stream that reports neither data nor error has ended
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  advise_large_pages(out.data(), total);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t used = i + 1 == blocks.size() ? filled : blocks[i].size();
    out.insert(out.end(), blocks[i].begin(), blocks[i].begin() + static_cast<std::ptrdiff_t>(used));
    LargeBytes().swap(blocks[i]);  // released as soon as it is copied
  }
  co_return out;
}

}  // namespace narvo::p2p
