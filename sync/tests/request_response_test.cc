// Request-response exchanges between two Yamux sessions over an in-memory pipe, with the
// byte codec: answers, large answers, and each kind of failure on both sides.
#include "sync/src/p2p/request_response.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sync/src/p2p/bytes_codec.h"
#include "sync/src/p2p/strand_pipe.h"

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr const char* kProto = "/narvo/sync/1.0.0";

enum class Answer { Reverse, Big, Never, Drop };

struct Fixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::shared_ptr<YamuxSession> client, server;
  CodecOf<BytesCodec> codec;
  std::promise<std::optional<InboundFailure>> served;
  std::vector<ResponseSlot> parked;  // channels held unanswered (server strand only)

  Fixture(Answer answer, std::string server_proto = kProto, std::chrono::milliseconds server_timeout = 5s) {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    auto [a, b] = make_strand_pipe(io.get_executor(), 64 * 1024);
    client = YamuxSession::create(std::move(a), YamuxSession::Role::Client);
    server = YamuxSession::create(std::move(b), YamuxSession::Role::Server);
    asio::dispatch(client->get_executor(), [c = client] { c->start(); });
    asio::co_spawn(
        server->get_executor(),
        [this, answer, server_proto, server_timeout]() -> asio::awaitable<void> {
          server->start();
          std::error_code ec;
          auto st = co_await server->accept_stream(ec);
          if (ec) co_return;
          bool negotiated = false;
          auto on_request = [this, answer](Boxed boxed, ResponseSlot ch) -> asio::awaitable<void> {
            const Bytes req = std::move(boxed).take<Bytes>();
            switch (answer) {
              case Answer::Reverse: ch.send(Boxed::of(Bytes(req.rbegin(), req.rend()))); break;
              case Answer::Big: ch.send(Boxed::of(Bytes(5 * 1024 * 1024 + 3, 0x42))); break;
              case Answer::Never: parked.push_back(std::move(ch)); break;
              case Answer::Drop: break;
            }
            co_return;
          };
          auto f = co_await serve_inbound(std::shared_ptr<ByteStream>(std::move(st)), codec, server_proto, on_request,
                                          server_timeout, negotiated);
          served.set_value(f);
        },
        asio::detached);
  }
  ~Fixture() {
    asio::dispatch(client->get_executor(), [c = client] { c->close(); });
    asio::dispatch(server->get_executor(), [s = server] { s->close(); });
    guard.reset();
    for (auto& t : threads) t.join();
  }

  // The default timeout only ends a test that would otherwise hang: it is far beyond what a
  // 5 MiB answer takes over the pipe, also under a sanitizer on a loaded machine.
  narvo::Expected<Bytes, OutboundFailure> ask(Bytes req, std::chrono::milliseconds timeout = 60s) {
    auto fut = asio::co_spawn(
        client->get_executor(),
        [this, req, timeout]() mutable {
          return request_over(client, codec, kProto, Boxed::of(std::move(req)), timeout, std::nullopt);
        },
        asio::use_future);
    EXPECT_EQ(fut.wait_for(timeout + 30s), std::future_status::ready);
    auto r = fut.get();
    if (!r) return unexpected(r.error());
    return std::move(*r).take<Bytes>();
  }
  std::optional<InboundFailure> server_outcome() {
    auto fut = served.get_future();
    EXPECT_EQ(fut.wait_for(90s), std::future_status::ready);
    return fut.get();
  }
};

TEST(RequestResponse, AnswersArriveWholeIncludingLargeOnes) {
  {
    Fixture f(Answer::Reverse);
    auto r = f.ask({1, 2, 3});
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, (Bytes{3, 2, 1}));
    EXPECT_FALSE(f.server_outcome().has_value());
  }
  {
    // The server's timeout is as long as the asker's: sending 5 MiB over the pipe can take
    // seconds under a sanitizer on a loaded machine.
    Fixture f(Answer::Big, kProto, 60s);
    auto r = f.ask({});  // an empty request is a valid message
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->size(), 5u * 1024 * 1024 + 3);
  }
}

TEST(RequestResponse, FailuresAreReportedByKindOnBothSides) {
  using OK = OutboundFailure::Kind;
  using IK = InboundFailure::Kind;
  {
    SCOPED_TRACE("unsupported protocol");
    Fixture f(Answer::Reverse, "/other/1.0.0");
    auto r = f.ask({1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OK::UnsupportedProtocols);
    EXPECT_EQ(r.error().debug(), "UnsupportedProtocols");
    EXPECT_FALSE(f.server_outcome().has_value());  // not a failure of the served protocol
  }
  {
    SCOPED_TRACE("no answer in time");
    // The asking side gives up first, by a margin that a loaded machine does not eat.
    Fixture f(Answer::Never, kProto, 6s);
    auto r = f.ask({1}, 2s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OK::Timeout);
    auto s = f.server_outcome();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, IK::Timeout);
  }
  {
    SCOPED_TRACE("the application drops the request");
    Fixture f(Answer::Drop);
    auto r = f.ask({1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OK::Io);  // the stream was reset
    auto s = f.server_outcome();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, IK::ResponseOmission);
  }
  {
    SCOPED_TRACE("the connection ends during the exchange");
    Fixture f(Answer::Never);
    asio::steady_timer t(f.server->get_executor(), 50ms);
    t.async_wait([s = f.server](std::error_code) { s->close(); });
    auto r = f.ask({1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OK::ConnectionClosed);
  }
}

}  // namespace
}  // namespace narvo::p2p
