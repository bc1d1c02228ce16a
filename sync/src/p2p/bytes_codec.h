// BytesCodec: a request-response codec whose messages are raw byte strings, each the whole
// of one stream direction (read to the end, at most `max_message` bytes; written whole,
// then the writing side is closed). The peer stack's tests and benchmarks use it; the
// sync protocol has its own codec.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/src/expected.h"
#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/stream_io.h"

namespace narvo::p2p {

struct BytesCodec {
  using Request = std::vector<std::uint8_t>;
  using Response = std::vector<std::uint8_t>;

  std::size_t max_message = 64 * 1024 * 1024;

  // Read as the sync protocol's codec reads (stream_io.h): what a read holds stays within
  // an eighth over what arrived. The message is then copied once into its vector.
  asio::awaitable<Expected<std::vector<std::uint8_t>, std::error_code>> read_all(ByteStream& s) {
    std::error_code ec;
    const MessageBytes read = co_await read_message(s, max_message + 1, ec);
    if (ec) co_return unexpected(ec);
    if (read.size() > max_message) co_return unexpected(make_error_code(Errc::message_too_large));
    co_return std::vector<std::uint8_t>(read.begin(), read.end());
  }
  asio::awaitable<std::error_code> write_all(ByteStream& s, std::vector<std::uint8_t> msg) {
    std::error_code ec;
    co_await s.write_all(msg, ec);
    if (!ec) co_await s.close_write(ec);
    co_return ec;
  }

  asio::awaitable<Expected<Request, std::error_code>> read_request(std::string_view, ByteStream& s) {
    return read_all(s);
  }
  asio::awaitable<Expected<Response, std::error_code>> read_response(std::string_view, ByteStream& s) {
    return read_all(s);
  }
  asio::awaitable<std::error_code> write_request(std::string_view, ByteStream& s, Request r) {
    return write_all(s, std::move(r));
  }
  asio::awaitable<std::error_code> write_response(std::string_view, ByteStream& s, Response r) {
    return write_all(s, std::move(r));
  }
};

}  // namespace narvo::p2p
