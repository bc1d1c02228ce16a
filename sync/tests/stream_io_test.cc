#include "sync/src/p2p/stream_io.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <vector>

#include "sync/src/p2p/memory_stream.h"

namespace narvo::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

struct Read {
  MessageBytes bytes;
  std::error_code ec;
  std::size_t held = 0;   // large_block_bytes() while the message was held, beyond before
  bool writer_done = false;
};

// Writes `message` into a memory pipe of `capacity` bytes per turn (so the reader gets it in
// pieces of at most that), ending with a half-close, or with a reset of the writing end
// after `reset_after` bytes; reads it with read_message(`limit`).
Read read_through_pipe(const Bytes& message, std::size_t limit, std::size_t capacity,
                       std::size_t reset_after = SIZE_MAX) {
  asio::io_context io;
  auto [w, r] = make_memory_pipe(io.get_executor(), capacity);
  std::shared_ptr<ByteStream> writer = std::move(w), reader = std::move(r);
  Read out;
  const std::size_t before = large_block_bytes();
  asio::co_spawn(
      io,
      [writer, &message, reset_after, &out]() -> asio::awaitable<void> {
        std::error_code ec;
        const std::size_t n = std::min(message.size(), reset_after);
        co_await writer->write_all(std::span(message).first(n), ec);
        if (reset_after < message.size()) {
          writer->reset();
        } else {
          co_await writer->close_write(ec);
        }
        out.writer_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [reader, limit, &out, before]() -> asio::awaitable<void> {
        out.bytes = co_await read_message(*reader, limit, out.ec);
        out.held = large_block_bytes() - before;
      },
      asio::detached);
  io.run();
  return out;
}

TEST(ReadMessage, ReadsEveryLengthWholeUpToItsLimit) {
  constexpr std::size_t kFirst = MessageBytes::kFirstBlock;
  struct Case {
    std::size_t length, limit, capacity;
  };
  const std::vector<Case> cases = {
      {0, 1 << 20, 4096},
      {1, 1 << 20, 4096},
      {kFirst - 1, 1 << 20, 4096},
      {kFirst, 1 << 20, 4096},          // fills the first block exactly
      {kFirst + 1, 1 << 20, 4096},      // one byte into the grown block
      {kFirst + 1, 1 << 20, 3 * kFirst},  // the first read crosses out of the first block
      {3 * kFirst + 17, 1 << 20, 999},  // several commit steps, reads of odd sizes
      {(5 << 20) + 3, 64 << 20, 1 << 20},
      {kFirst, kFirst, 4096},           // the limit is the first block
      {kFirst + 5, kFirst, 4096},       // cut at the first block
      {1000, 10, 4096},                 // cut inside the first block
      {(2 << 20) + 9, 2 << 20, 1 << 16},  // cut in the grown block
      {10, 0, 4096},                    // nothing may be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", limit " << c.limit << ", pieces of " << c.capacity);
    const Bytes message = pattern(c.length);
    Read r = read_through_pipe(message, c.limit, c.capacity);
    ASSERT_FALSE(r.ec) << r.ec.message();
    const std::size_t want = std::min(c.length, c.limit);
    ASSERT_EQ(r.bytes.size(), want);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), message.begin()));
    if (want >= kFirst && c.limit > kFirst) {
      // Past the first block (which a message of its exact size fills before its end is
      // seen): what is held is the bytes and at most an eighth (or one commit step) more.
      EXPECT_GE(r.held, want);
      EXPECT_LE(r.held, want + std::max<std::size_t>(want / 8, 64 * 1024) + 4096);
    } else {
      EXPECT_EQ(r.held, 0u);  // a shorter message stays in its heap block
    }
  }
  EXPECT_EQ(large_block_bytes(), 0u);  // every block went with its message
}

TEST(ReadMessage, AStreamErrorDropsWhatWasRead) {
  const Bytes message = pattern(300000);
  for (std::size_t at : {std::size_t{100}, std::size_t{200000}}) {
    SCOPED_TRACE(at);
    Read r = read_through_pipe(message, 1 << 20, 4096, at);
    EXPECT_TRUE(r.ec);
    EXPECT_NE(r.ec, asio::error::eof);
    EXPECT_TRUE(r.bytes.empty());
  }
  EXPECT_EQ(large_block_bytes(), 0u);
}

}  // namespace
}  // namespace narvo::p2p
