// A hostile peer made of our own stack's pieces, for network tests of what a peer that
// follows the protocol can make a node hold.
//
// HostilePeer connects to a node over TCP and Noise (with the Yamux muxer agreed) under
// an identity of its choice and then either
//   - speaks raw Yamux frames on the secure stream (send / send_frames), reading nothing
//     at all: the node's answers pile up on its side; or
//   - runs a YamuxSession of our own as the dialer (mux()), which honours flow control
//     and reads what the node sends; on it, answer() answers every request the node sends
//     over the connection with an answer as large, and as slow, as it likes.
// Every blocking member runs its work on the connection's strand and waits for it.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/p2p/multistream.h"
#include "sync/src/p2p/upgrade.h"
#include "sync/src/p2p/yamux.h"
#include "tests/support/eventually.h"

namespace narvo::p2p::test_support {

class HostilePeer {
 public:
  static constexpr std::uint8_t kData = 0, kWindow = 1, kPing = 2;
  static constexpr std::uint16_t kSyn = 1, kFin = 4;

  // Connects and upgrades; nullptr when that fails.
  static std::unique_ptr<HostilePeer> connect(asio::io_context& io, const Multiaddr& addr, const Keypair& identity) {
    auto strand = asio::make_strand(io);
    auto fut = asio::co_spawn(
        strand,
        [strand, addr, &identity]() -> asio::awaitable<std::unique_ptr<ByteStream>> {
          UpgradeOptions options;
          options.timeout = narvo::test::kPatience;
          auto up = co_await dial_upgraded(strand, addr, identity, options);
          if (!up) co_return nullptr;
          co_return std::unique_ptr<ByteStream>(std::move(up->stream));
        },
        asio::use_future);
    // Longer than the upgrade's own timeout: the coroutine uses `identity` until it ends.
    if (fut.wait_for(2 * narvo::test::kPatience) != std::future_status::ready) return nullptr;
    auto stream = fut.get();
    if (!stream) return nullptr;
    return std::unique_ptr<HostilePeer>(new HostilePeer(strand, std::move(stream)));
  }

  ~HostilePeer() { close(); }

  // One frame's bytes.
  static std::vector<std::uint8_t> frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                         std::span<const std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> b(12);
    b[1] = type;
    b[2] = static_cast<std::uint8_t>(flags >> 8);
    b[3] = static_cast<std::uint8_t>(flags);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  // Opens stream `id`, proposes `protocol` lazily (without waiting for the answer), sends
  // `request` and half-closes: a whole request in three frames.
  static std::vector<std::uint8_t> request_frames(std::uint32_t id, const std::string& protocol,
                                                  std::span<const std::uint8_t> request) {
    std::vector<std::uint8_t> payload;
    for (const std::string& m : {std::string("/multistream/1.0.0"), protocol}) {
      payload.push_back(static_cast<std::uint8_t>(m.size() + 1));  // short names: one varint byte
      payload.insert(payload.end(), m.begin(), m.end());
      payload.push_back('\n');
    }
    payload.insert(payload.end(), request.begin(), request.end());
    auto out = frame(kWindow, kSyn, id, 0);
    auto data = frame(kData, kFin, id, static_cast<std::uint32_t>(payload.size()), payload);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  // Writes raw bytes on the secure stream; false once the connection has failed.
  bool send(std::vector<std::uint8_t> bytes, std::chrono::milliseconds limit = narvo::test::kPatience) {
    if (!raw_) return false;
    auto fut = asio::co_spawn(
        strand_,
        [this, b = std::move(bytes)]() -> asio::awaitable<bool> {
          std::error_code ec;
          co_await raw_->write_all(b, ec);
          co_return !ec;
        },
        asio::use_future);
    return fut.wait_for(limit) == std::future_status::ready && fut.get();
  }

  // True when the node has closed the connection (a read sees its end or a reset). Reads,
  // so only for a peer that is done being hostile.
  bool closed_by_node(std::chrono::milliseconds limit) {
    if (!raw_) return true;
    auto fut = asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<bool> {
          std::vector<std::uint8_t> buf(64 * 1024);
          std::error_code ec;
          while (!ec) co_await raw_->read_some(buf, ec);
          co_return true;
        },
        asio::use_future);
    return fut.wait_for(limit) == std::future_status::ready && fut.get();
  }

  // Turns the connection into a Yamux session of our own as the dialer (once; then send
  // is no longer available).
  std::shared_ptr<YamuxSession> mux(YamuxConfig cfg = {}) {
    if (!session_ && raw_) {
      session_ = YamuxSession::create(std::move(raw_), YamuxSession::Role::Client, cfg);
      asio::co_spawn(strand_, [s = session_]() -> asio::awaitable<void> { s->start(); co_return; }, asio::use_future)
          .wait();
    }
    return session_;
  }
  asio::any_io_executor executor() { return strand_; }

  // What answer() has done so far: requests of the node taken, and bytes of answers that
  // the node gave credit for (whole pieces written).
  struct AnswerStats {
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> sent{0};
  };

  // Answers every request that the node sends over this connection (on the session of
  // mux()): agrees `protocol`, reads the request to its end, then writes `size` bytes in
  // pieces of `piece`, waiting `pause` after each piece, and half-closes.
  std::shared_ptr<AnswerStats> answer(std::string protocol, std::size_t size, std::size_t piece,
                                      std::chrono::milliseconds pause) {
    auto stats = std::make_shared<AnswerStats>();
    auto session = mux();
    if (!session) return stats;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(piece, 'a');
    auto one = [stats, bytes, protocol, size, pause](std::shared_ptr<ByteStream> st) -> asio::awaitable<void> {
      const std::string protos[1] = {protocol};
      if (!co_await multistream::select_inbound(*st, protos)) co_return;
      std::vector<std::uint8_t> buf(4096);
      std::error_code ec;
      while (!ec) co_await st->read_some(buf, ec);
      if (ec != asio::error::eof) co_return;
      ++stats->requests;
      asio::steady_timer wait(st->get_executor());
      for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, bytes->size());
        co_await st->write_all(std::span(*bytes).first(n), ec);
        if (ec) co_return;
        stats->sent += n;
        left -= n;
        if (pause.count() > 0) {
          wait.expires_after(pause);
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      co_await st->close_write(ec);
    };
    asio::co_spawn(
        strand_,
        [session, one]() -> asio::awaitable<void> {
          for (;;) {
            std::error_code ec;
            std::shared_ptr<ByteStream> st(co_await session->accept_stream(ec));
            if (ec) co_return;
            asio::co_spawn(session->get_executor(), one(st), asio::detached);
          }
        },
        asio::detached);
    return stats;
  }

  // Drops the connection at once. The stream is destroyed on its strand after the
  // operations that the reset ended have finished there.
  void close() {
    auto step = [this](auto fn) {
      asio::co_spawn(strand_, [fn]() -> asio::awaitable<void> { fn(); co_return; }, asio::use_future)
          .wait_for(narvo::test::kPatience);
    };
    step([this] {
      if (session_) session_->close();
      if (raw_) raw_->reset();
    });
    if (session_) {
      asio::co_spawn(strand_, [s = session_]() { return s->wait_closed(); }, asio::use_future)
          .wait_for(narvo::test::kPatience);
    }
    step([this] {
      session_.reset();
      raw_.reset();
    });
  }

 private:
  HostilePeer(asio::any_io_executor strand, std::unique_ptr<ByteStream> raw) : strand_(std::move(strand)), raw_(std::move(raw)) {}

  asio::any_io_executor strand_;
  std::unique_ptr<ByteStream> raw_;
  std::shared_ptr<YamuxSession> session_;
};

}  // namespace narvo::p2p::test_support
