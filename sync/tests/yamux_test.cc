// Yamux sessions over an in-memory pipe: stream traffic between two sessions, and one
// session against hand-written frames to check the wire rules it enforces.
#include "sync/src/p2p/yamux.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "sync/src/p2p/strand_pipe.h"
#include "tests/support/eventually.h"

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `f` as a coroutine on `ex` and waits for it (however slow the machine is).
  template <class F>
  auto run(asio::any_io_executor ex, F f) {
    auto fut = asio::co_spawn(ex, std::move(f), asio::use_future);
    if (fut.wait_for(narvo::test::kPatience) != std::future_status::ready) ADD_FAILURE() << "coroutine did not finish";
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

awaitable<std::vector<std::uint8_t>> read_to_end(ByteStream& s, std::error_code& ec) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    const std::size_t n = co_await s.read_some(buf, ec);
    if (ec) {
      if (ec == asio::error::eof) ec.clear();
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

// Two sessions joined by a pipe, each on its own strand.
struct Pair {
  std::shared_ptr<YamuxSession> client, server;
  Pair(asio::any_io_executor ex, YamuxConfig cc = {}, YamuxConfig sc = {}) {
    auto [a, b] = make_strand_pipe(ex, 64 * 1024);
    client = YamuxSession::create(std::move(a), YamuxSession::Role::Client, cc);
    server = YamuxSession::create(std::move(b), YamuxSession::Role::Server, sc);
    asio::dispatch(client->get_executor(), [c = client] { c->start(); });
    asio::dispatch(server->get_executor(), [s = server] { s->start(); });
  }
  ~Pair() {
    asio::dispatch(client->get_executor(), [c = client] { c->close(); });
    asio::dispatch(server->get_executor(), [s = server] { s->close(); });
  }
};

// Runs `serve(stream)` as a coroutine of its own for every inbound stream of `s`.
template <class Serve>
awaitable<void> for_each_inbound(std::shared_ptr<YamuxSession> s, Serve serve) {
  for (;;) {
    std::error_code ec;
    auto st = co_await s->accept_stream(ec);
    if (ec) co_return;
    asio::co_spawn(s->get_executor(), serve(std::shared_ptr<YamuxStream>(std::move(st))), asio::detached);
  }
}

// The server echoes every accepted stream back to its sender, then half-closes.
awaitable<void> echo_stream(std::shared_ptr<YamuxStream> st) {
  std::array<std::uint8_t, 16384> buf;
  std::error_code e;
  for (;;) {
    const std::size_t n = co_await st->read_some(buf, e);
    if (e) break;
    co_await st->write_all(std::span(buf).first(n), e);
    if (e) co_return;
  }
  if (e == asio::error::eof) co_await st->close_write(e);
}
awaitable<void> echo_server(std::shared_ptr<YamuxSession> s) { return for_each_inbound(std::move(s), echo_stream); }

awaitable<bool> echo_roundtrip(std::shared_ptr<YamuxSession> c, std::vector<std::uint8_t> data) {
  std::error_code ec;
  auto st = c->open_stream(ec);
  if (ec) co_return false;
  // Write and read at once: the echo comes back while we are still sending, and both
  // directions are held to their windows.
  using namespace asio::experimental::awaitable_operators;
  std::error_code wec, rec;
  std::vector<std::uint8_t> got;
  auto writer = [&]() -> awaitable<void> {
    co_await st->write_all(data, wec);
    if (!wec) co_await st->close_write(wec);
  };
  auto reader = [&]() -> awaitable<void> { got = co_await read_to_end(*st, rec); };
  co_await (writer() && reader());
  co_return !wec && !rec && got == data;
}

TEST(Yamux, StreamsCarryDataBothWaysConcurrently) {
  Runtime rt;
  Pair p(rt.executor());
  asio::co_spawn(p.server->get_executor(), echo_server(p.server), asio::detached);

  // Forty streams at once, some much larger than the window, all echoed intact.
  const bool ok = rt.run(p.client->get_executor(), [c = p.client]() -> awaitable<bool> {
    std::vector<std::shared_ptr<std::promise<bool>>> done;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 40; ++i) {
      const std::size_t size = (i % 4 == 0) ? 1'000'000 : 1000 + i * 997;
      results.push_back(asio::co_spawn(c->get_executor(), echo_roundtrip(c, pattern(size, static_cast<std::uint8_t>(i))),
                                       asio::use_future));
    }
    // Poll without blocking the strand.
    for (auto& r : results)
      while (r.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
    bool all = true;
    for (auto& r : results) all = r.get() && all;
    co_return all;
  });
  EXPECT_TRUE(ok);
}

TEST(Yamux, HalfCloseKeepsTheOtherDirectionOpen) {
  Runtime rt;
  Pair p(rt.executor());
  auto served = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
  asio::co_spawn(
      p.server->get_executor(),
      [s = p.server, served]() -> awaitable<void> {
        std::error_code ec;
        auto st = co_await s->accept_stream(ec);
        auto req = co_await read_to_end(*st, ec);  // the client half-closed
        served->set_value(req);
        const std::vector<std::uint8_t> reply(300'000, 7);  // more than one window
        co_await st->write_all(reply, ec);
        co_await st->close_write(ec);
      },
      asio::detached);
  auto reply = rt.run(p.client->get_executor(), [c = p.client]() -> awaitable<std::vector<std::uint8_t>> {
    std::error_code ec;
    auto st = c->open_stream(ec);
    const std::vector<std::uint8_t> req{1, 2, 3};
    co_await st->write_all(req, ec);
    co_await st->close_write(ec);
    std::error_code wec;
    co_await st->write_all(req, wec);
    EXPECT_EQ(wec, YamuxErrc::write_closed);
    co_return co_await read_to_end(*st, ec);
  });
  EXPECT_EQ(served->get_future().get(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(reply, std::vector<std::uint8_t>(300'000, 7));
}

TEST(Yamux, ResetReachesTheRemoteReaderAndWriter) {
  Runtime rt;
  Pair p(rt.executor());
  auto seen = std::make_shared<std::promise<std::error_code>>();
  asio::co_spawn(
      p.server->get_executor(),
      [s = p.server, seen]() -> awaitable<void> {
        std::error_code ec;
        auto st = co_await s->accept_stream(ec);
        std::array<std::uint8_t, 16> buf;
        co_await st->read_some(buf, ec);  // the first bytes
        co_await st->read_some(buf, ec);  // then the reset
        seen->set_value(ec);
      },
      asio::detached);
  rt.run(p.client->get_executor(), [c = p.client]() -> awaitable<void> {
    std::error_code ec;
    auto st = c->open_stream(ec);
    const std::vector<std::uint8_t> b{1};
    co_await st->write_all(b, ec);
    co_await sleep_for(20ms);
    st->reset();
    co_await sleep_for(1ms);
    co_await st->write_all(b, ec);
    EXPECT_EQ(ec, YamuxErrc::stream_reset);
  });
  EXPECT_EQ(seen->get_future().get(), YamuxErrc::stream_reset);
}

TEST(Yamux, PingIsAnswered) {
  Runtime rt;
  Pair p(rt.executor());
  std::error_code ec = rt.run(p.client->get_executor(), [c = p.client]() -> awaitable<std::error_code> {
    std::error_code e;
    co_await c->ping(e);
    co_return e;
  });
  EXPECT_FALSE(ec);
}

TEST(Yamux, IdleSessionClosesItselfButNotWhileAStreamIsOpen) {
  Runtime rt;
  YamuxConfig cfg;
  cfg.idle_timeout = 150ms;
  Pair p(rt.executor(), cfg);
  asio::co_spawn(p.server->get_executor(), echo_server(p.server), asio::detached);
  rt.run(p.client->get_executor(), [c = p.client]() -> awaitable<void> {
    std::error_code ec;
    auto st = c->open_stream(ec);
    co_await sleep_for(400ms);  // open stream: not idle
    EXPECT_FALSE(c->is_closed());
    auto small = pattern(10, 1);
    const bool echoed = co_await echo_roundtrip(c, small);
    EXPECT_TRUE(echoed);
    co_await st->close_write(ec);
    std::vector<std::uint8_t> rest = co_await read_to_end(*st, ec);
    st.reset();
    for (const auto until = std::chrono::steady_clock::now() + narvo::test::kPatience;
         !c->is_closed() && std::chrono::steady_clock::now() < until;)
      co_await sleep_for(10ms);
    EXPECT_TRUE(c->is_closed());
    EXPECT_EQ(c->close_reason(), YamuxErrc::idle_timeout);
  });
  // The remote sees the session end as well and stops accepting.
  rt.run(p.server->get_executor(), [s = p.server]() -> awaitable<void> {
    std::error_code ec;
    auto st = co_await s->accept_stream(ec);
    EXPECT_EQ(ec, YamuxErrc::session_closed);
  });
}

// ---------------------------------------------------------------------------------------
// A session facing hand-written frames.

struct RawFrame {
  std::uint8_t version = 0, type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0, length = 0;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode(const RawFrame& f) {
  std::vector<std::uint8_t> b(12);
  b[0] = f.version;
  b[1] = f.type;
  b[2] = static_cast<std::uint8_t>(f.flags >> 8);
  b[3] = static_cast<std::uint8_t>(f.flags);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(f.id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(f.length >> (24 - 8 * i));
  b.insert(b.end(), f.payload.begin(), f.payload.end());
  return b;
}

awaitable<bool> read_exact(ByteStream& s, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::error_code ec;
    const std::size_t n = co_await s.read_some(out, ec);
    if (ec) co_return false;
    out = out.subspan(n);
  }
  co_return true;
}

// Reads the next frame (payload included); nullopt at end of stream.
awaitable<std::optional<RawFrame>> read_frame(ByteStream& s) {
  std::array<std::uint8_t, 12> h;
  if (!co_await read_exact(s, h)) co_return std::nullopt;
  RawFrame f;
  f.version = h[0];
  f.type = h[1];
  f.flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
  f.id = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
  f.length = (std::uint32_t{h[8]} << 24) | (std::uint32_t{h[9]} << 16) | (std::uint32_t{h[10]} << 8) | h[11];
  if (f.type == 0) {
    f.payload.resize(f.length);
    if (!co_await read_exact(s, f.payload)) co_return std::nullopt;
  }
  co_return f;
}

constexpr std::uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;

// A server session on one end of a pipe; the test speaks raw frames on the other end.
struct RawPeer {
  std::shared_ptr<YamuxSession> session;
  std::unique_ptr<ByteStream> raw;
  RawPeer(asio::any_io_executor ex, YamuxConfig cfg = {}) {
    auto [a, b] = make_strand_pipe(ex, 4 * 1024 * 1024);
    raw = std::move(a);
    session = YamuxSession::create(std::move(b), YamuxSession::Role::Server, cfg);
    asio::dispatch(session->get_executor(), [s = session] { s->start(); });
  }
  ~RawPeer() {
    asio::dispatch(session->get_executor(), [s = session] { s->close(); });
  }
  awaitable<void> send(const RawFrame& f) {
    std::error_code ec;
    auto b = encode(f);
    co_await raw->write_all(b, ec);
  }
  // Only trivially destructible arguments: g++ 12 mishandles temporaries with destructors
  // inside co_await expressions. A Data frame carries `length` bytes of payload.
  awaitable<void> send(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    RawFrame f;
    f.type = type;
    f.flags = flags;
    f.id = id;
    f.length = length;
    if (type == kData) f.payload.assign(length, 0x5a);
    co_await send(f);
  }
  // The next frame that is not a window update of stream `skip_id` with no flags.
  awaitable<std::optional<RawFrame>> next() { co_return co_await read_frame(*raw); }
  // The application's side: accepts the next inbound stream and reads it to its end; the
  // future gives the number of bytes it read.
  std::future<std::size_t> read_next_stream() {
    auto received = std::make_shared<std::promise<std::size_t>>();
    auto fut = received->get_future();
    asio::co_spawn(
        session->get_executor(),
        [s = session, received]() -> awaitable<void> {
          std::error_code ec;
          auto st = co_await s->accept_stream(ec);
          auto all = co_await read_to_end(*st, ec);
          received->set_value(all.size());
        },
        asio::detached);
    return fut;
  }
};

TEST(YamuxWire, BrokenFramesEndTheSessionWithProtocolError) {
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
  };
  const std::vector<Case> cases = {
      {"version 1", {{1, kWindow, kSyn, 1, 0, {}}}},
      {"SYN with the listener's own parity", {{0, kWindow, kSyn, 2, 0, {}}}},
      {"stream frame on id 0", {{0, kData, 0, 0, 1, {9}}}},
      {"unknown type", {{0, 7, 0, 0, 0, {}}}},
      {"second SYN for an open stream", {{0, kWindow, kSyn, 1, 0, {}}, {0, kWindow, kSyn, 1, 0, {}}}},
      {"data beyond the window",
       {{0, kWindow, kSyn, 1, 0, {}}, {0, kData, 0, 1, 256 * 1024 + 1, std::vector<std::uint8_t>(256 * 1024 + 1)}}},
      {"window overrun in two frames",
       {{0, kData, kSyn, 3, 200 * 1024, std::vector<std::uint8_t>(200 * 1024)},
        {0, kData, 0, 3, 100 * 1024, std::vector<std::uint8_t>(100 * 1024)}}},
      {"ping on a stream", {{0, kPing, kSyn, 5, 1, {}}}},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(rt.executor());
    auto goaway = rt.run(peer.raw->get_executor(), [&]() -> awaitable<std::optional<RawFrame>> {
      for (const auto& f : c.frames) co_await peer.send(f);
      for (;;) {
        auto f = co_await peer.next();
        if (!f || f->type == kGoAway) co_return f;
      }
    });
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->length, 1u);  // protocol error
    EXPECT_EQ(goaway->id, 0u);
  }
}

TEST(YamuxWire, InboundStreamIsAcknowledgedAndCreditReturnedAfterHalfTheWindow) {
  Runtime rt;
  RawPeer peer(rt.executor());
  // The application reads everything that arrives.
  auto fut = peer.read_next_stream();
  rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
    co_await peer.send(kData, kSyn, 1, 100);
    auto ack = co_await peer.next();
    EXPECT_TRUE(ack && ack->type == kWindow && ack->id == 1 && (ack->flags & kAck));
    // Fill the whole window: after half of it is read, credit comes back.
    co_await peer.send(kData, 0, 1, 256 * 1024 - 100);
    std::uint64_t credit = 0;
    while (credit < 128 * 1024) {
      auto f = co_await peer.next();
      EXPECT_TRUE(f && f->type == kWindow && f->id == 1);
      if (!f) co_return;
      credit += f->length;
    }
    co_await peer.send(kData, kFin, 1, static_cast<std::uint32_t>(credit));
  });
  ASSERT_EQ(fut.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_GE(fut.get(), 256u * 1024 + 128 * 1024);
}

TEST(YamuxWire, WindowOfAReaderThatKeepsUpGrowsToItsLimit) {
  Runtime rt;
  YamuxConfig cfg;
  cfg.max_window = 1024 * 1024;
  RawPeer peer(rt.executor(), cfg);
  auto fut = peer.read_next_stream();
  std::uint64_t sent = 0;
  rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
    // The remote spends all its credit each time, then waits for more.
    std::uint64_t credit = 256 * 1024, most = 0;
    co_await peer.send(kWindow, kSyn, 1, 0);
    auto ack = co_await peer.next();
    EXPECT_TRUE(ack && (ack->flags & kAck));
    while (sent < 8 * 1024 * 1024) {
      while (credit > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(credit, 64 * 1024));
        co_await peer.send(kData, 0, 1, n);
        credit -= n;
        sent += n;
      }
      auto f = co_await peer.next();
      if (!f) co_return;
      EXPECT_TRUE(f->type == kWindow && f->id == 1);
      credit += f->length;
      most = std::max(most, credit);
      EXPECT_LE(credit, cfg.max_window);
    }
    EXPECT_GT(most, 256u * 1024);  // the window grew
    co_await peer.send(kWindow, kFin, 1, 0);
  });
  ASSERT_EQ(fut.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_EQ(fut.get(), sent);
}

TEST(YamuxWire, LimitedStreamGrantsNoCreditBeyondItsLimit) {
  // The reader reads 1000 bytes, then limits the rest of the stream; the remote spends
  // all the credit it gets. With limits below, at and far above the initial window.
  struct Case {
    const char* name;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"below the initial window", 1000},
      {"several grown windows and an odd tail", 3 * 1024 * 1024 + 5},
      {"one byte past the initial window", 256 * 1024 - 1000 + 1},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(rt.executor());
    auto received = std::make_shared<std::promise<std::size_t>>();
    asio::co_spawn(
        peer.session->get_executor(),
        [s = peer.session, received, limit = c.limit]() -> awaitable<void> {
          std::error_code ec;
          std::unique_ptr<YamuxStream> st = s->open_stream(ec);
          std::vector<std::uint8_t> first(1000);
          if (!co_await read_exact(*st, first)) co_return;
          st->limit_receive(limit);
          auto rest = co_await read_to_end(*st, ec);
          received->set_value(ec ? 0 : first.size() + rest.size());
        },
        asio::detached);
    // All the remote may ever send: the initial window, or more when the limit allows it.
    const std::uint64_t allowed = std::max<std::uint64_t>(256 * 1024, 1000 + c.limit);
    std::uint64_t granted = 256 * 1024, sent = 0;
    rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
      auto syn = co_await peer.next();
      EXPECT_TRUE(syn && syn->flags == kSyn);
      if (!syn) co_return;
      const std::uint32_t id = syn->id;
      co_await peer.send(kWindow, kAck, id, 0);
      while (sent < allowed) {
        if (sent == granted) {
          auto f = co_await peer.next();
          EXPECT_TRUE(f && f->type == kWindow && f->id == id);
          if (!f) co_return;
          granted += f->length;
          continue;
        }
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(granted - sent, 64 * 1024));
        co_await peer.send(kData, 0, id, n);
        sent += n;
      }
      // Everything is read by now or soon: no further update may come (a ping answered
      // first shows it).
      co_await sleep_for(200ms);
      co_await peer.send(kPing, kSyn, 0, 9);
      auto f = co_await peer.next();
      EXPECT_TRUE(f && f->type == kPing && f->length == 9) << "credit beyond the limit";
      co_await peer.send(kWindow, kFin, id, 0);
    });
    EXPECT_EQ(granted, allowed);
    auto fut = received->get_future();
    ASSERT_EQ(fut.wait_for(narvo::test::kPatience), std::future_status::ready);
    EXPECT_EQ(fut.get(), allowed);
  }
}

TEST(YamuxWire, PingAnsweredAndStreamsOverTheLimitRefused) {
  Runtime rt;
  YamuxConfig cfg;
  cfg.max_streams = 2;
  RawPeer peer(rt.executor(), cfg);
  rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
    co_await peer.send(kPing, kSyn, 0, 0xabcdef);
    auto pong = co_await peer.next();
    EXPECT_TRUE(pong && pong->type == kPing && (pong->flags & kAck) && pong->length == 0xabcdef);
    const std::array<std::uint32_t, 3> ids = {1, 3, 5};
    for (std::uint32_t id : ids) co_await peer.send(kWindow, kSyn, id, 0);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> answers;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await peer.next();
      if (f) answers.emplace_back(f->id, f->flags);
    }
    EXPECT_EQ(answers, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{1, kAck}, {3, kAck}, {5, kRst}}));
    // A remote FIN + RST of stream 1 frees a slot: stream 7 is accepted.
    co_await peer.send(kWindow, kRst, 1, 0);
    co_await peer.send(kWindow, kSyn, 7, 0);
    auto f = co_await peer.next();
    EXPECT_TRUE(f && f->id == 7 && f->flags == kAck);
  });
}

TEST(YamuxWire, DroppedUnfinishedStreamIsResetAndGoAwayEndsTheSession) {
  Runtime rt;
  RawPeer peer(rt.executor());
  rt.run(peer.session->get_executor(), [s = peer.session]() -> awaitable<void> {
    std::error_code ec;
    auto st = s->open_stream(ec);  // even id, SYN
    EXPECT_EQ(st->id(), 2u);
    st.reset();  // dropped without closing: RST
    co_return;
  });
  rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
    auto syn = co_await peer.next();
    EXPECT_TRUE(syn && syn->id == 2 && syn->flags == kSyn);
    auto rst = co_await peer.next();
    EXPECT_TRUE(rst && rst->id == 2 && rst->flags == kRst);
    co_await peer.send(kGoAway, 0, 0, 0);
  });
  rt.run(peer.session->get_executor(), [s = peer.session]() -> awaitable<void> {
    std::error_code ec;
    auto st = co_await s->accept_stream(ec);
    EXPECT_EQ(ec, YamuxErrc::session_closed);
    EXPECT_EQ(s->open_stream(ec), nullptr);
    EXPECT_EQ(ec, YamuxErrc::session_closed);
  });
}

// ---------------------------------------------------------------------------------------
// What a remote that follows the framing can make a session hold.

// Reads every inbound stream of `s` to its end, dropping the bytes.
awaitable<void> drain_stream(std::shared_ptr<YamuxStream> st) {
  std::array<std::uint8_t, 16384> buf;
  std::error_code e;
  while (!e) co_await st->read_some(buf, e);
}
awaitable<void> drain_inbound(std::shared_ptr<YamuxSession> s) { return for_each_inbound(std::move(s), drain_stream); }

// Waits (polling on the session's strand) until `pred` holds or `limit` passes.
template <class P>
awaitable<bool> eventually(std::chrono::milliseconds limit, P pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

TEST(YamuxBounds, PingFloodFromARemoteThatNeverReadsEndsTheSession) {
  Runtime rt;
  RawPeer peer(rt.executor());
  std::size_t most_queued = 0;
  // Pings in batches, never reading a pong, until the session gives up on the remote.
  rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 10000; ++i) {
      RawFrame f;
      f.type = kPing;
      f.flags = kSyn;
      f.length = static_cast<std::uint32_t>(i);
      auto b = encode(f);
      batch.insert(batch.end(), b.begin(), b.end());
    }
    for (int round = 0; round < 200 && !peer.session->is_closed(); ++round) {
      std::error_code ec;
      co_await peer.raw->write_all(batch, ec);
      if (ec) break;
      co_await asio::dispatch(asio::bind_executor(peer.session->get_executor(), use_awaitable));
      most_queued = std::max(most_queued, peer.session->queued_bytes());
      co_await asio::dispatch(asio::bind_executor(peer.raw->get_executor(), use_awaitable));
    }
  });
  rt.run(peer.session->get_executor(), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await eventually(narvo::test::kPatience, [&] { return peer.session->is_closed(); }));
    EXPECT_EQ(peer.session->close_reason(), YamuxErrc::flood);
    // Both of the writer's buffers together stay within the control limit.
    EXPECT_LE(most_queued, 2 * (1024u * 1024 + 256 * 1024 + 12));
  });
}

// The server opens a stream, gets 64 MiB of credit from the remote and writes 16 MiB that
// the remote never reads: the pipe (4 MiB) fills and the session's writer is stuck.
struct StuckWriter {
  Runtime rt;
  RawPeer peer;
  std::shared_ptr<YamuxStream> stream;
  std::promise<std::error_code> write_done;
  explicit StuckWriter(YamuxConfig cfg) : peer(rt.executor(), cfg) {
    stream = rt.run(peer.session->get_executor(), [this]() -> awaitable<std::shared_ptr<YamuxStream>> {
      std::error_code ec;
      co_return std::shared_ptr<YamuxStream>(peer.session->open_stream(ec));
    });
    rt.run(peer.raw->get_executor(), [this]() -> awaitable<void> {
      auto syn = co_await peer.next();
      EXPECT_TRUE(syn && syn->flags == kSyn);
      co_await peer.send(kWindow, kAck, syn->id, 64u * 1024 * 1024);
    });
    asio::co_spawn(
        peer.session->get_executor(),
        [this]() -> awaitable<void> {
          auto data = std::make_shared<std::vector<std::uint8_t>>(16 * 1024 * 1024, 0x33);
          std::error_code ec;
          co_await stream->write_all(*data, ec);
          write_done.set_value(ec);
        },
        asio::detached);
  }
  // True once the writer waits: the session holds its queue full.
  bool wait_full() {
    return rt.run(peer.session->get_executor(), [this]() -> awaitable<bool> {
      co_return co_await eventually(narvo::test::kPatience, [&] { return peer.session->queued_bytes() >= 1024 * 1024; });
    });
  }
};

TEST(YamuxBounds, WriteThatDoesNotFinishInTimeEndsTheSession) {
  YamuxConfig cfg;
  cfg.write_timeout = 300ms;
  StuckWriter w(cfg);
  auto done = w.write_done.get_future();
  ASSERT_EQ(done.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), YamuxErrc::session_closed);
  w.rt.run(w.peer.session->get_executor(), [&]() -> awaitable<void> {
    EXPECT_EQ(w.peer.session->close_reason(), YamuxErrc::write_timeout);
    co_await w.peer.session->wait_closed();
    EXPECT_EQ(w.peer.session->queued_bytes(), 0u);
  });
}

TEST(YamuxBounds, ResetWakesAWriterThatWaitsForTheQueue) {
  YamuxConfig cfg;
  cfg.write_timeout = 0ms;
  StuckWriter w(cfg);
  ASSERT_TRUE(w.wait_full());
  auto done = w.write_done.get_future();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  w.stream->reset();
  ASSERT_EQ(done.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), YamuxErrc::stream_reset);
}

TEST(YamuxBounds, ClosingCutsTheConnectionWhateverIsQueued) {
  YamuxConfig cfg;
  cfg.write_timeout = 0ms;
  StuckWriter w(cfg);
  ASSERT_TRUE(w.wait_full());
  auto closed = asio::co_spawn(
      w.peer.session->get_executor(),
      [s = w.peer.session]() -> awaitable<void> {
        s->close();
        co_await s->wait_closed();
      },
      asio::use_future);
  ASSERT_EQ(closed.wait_for(narvo::test::kPatience), std::future_status::ready);
  w.rt.run(w.peer.raw->get_executor(), [&]() -> awaitable<void> {
    // The remote reads what was queued before the cut, then the end of the connection.
    std::array<std::uint8_t, 65536> buf;
    std::error_code ec;
    while (!ec) co_await w.peer.raw->read_some(buf, ec);
    EXPECT_TRUE(ec);
  });
}

TEST(YamuxBounds, CreditOverTheInboundBudgetWaitsForBytesReleasedElsewhere) {
  Runtime rt;
  YamuxConfig cfg;
  auto budget = std::make_shared<ByteBudget>(512 * 1024);
  cfg.inbound_budgets = {budget};
  RawPeer peer(rt.executor(), cfg);
  asio::co_spawn(peer.session->get_executor(), drain_inbound(peer.session), asio::detached);
  rt.run(peer.raw->get_executor(), [&]() -> awaitable<void> {
    // Two streams: their initial windows take the whole budget.
    co_await peer.send(kWindow, kSyn, 1, 0);
    co_await peer.send(kWindow, kSyn, 3, 0);
    for (int i = 0; i < 2; ++i) {
      auto ack = co_await peer.next();
      EXPECT_TRUE(ack && ack->flags == kAck);
    }
    EXPECT_EQ(budget->used(), 512u * 1024);
    // Stream 1 sends its window; it is read, but no credit comes back while the budget
    // is exhausted.
    co_await peer.send(kData, 0, 1, 256 * 1024);
    // (Frames come in order: a ping answered first shows that no update came before it.)
    co_await sleep_for(300ms);
    co_await peer.send(kPing, kSyn, 0, 77);
    auto first = co_await peer.next();
    EXPECT_TRUE(first && first->type == kPing && first->length == 77) << "a window update arrived over budget";
    // Stream 3 ends: its bytes go back, and stream 1 gets its credit.
    co_await peer.send(kWindow, kRst, 3, 0);
    auto upd = co_await peer.next();
    EXPECT_TRUE(upd && upd->type == kWindow && upd->id == 1 && upd->length >= 128 * 1024);
    co_await peer.send(kWindow, kRst, 1, 0);
  });
  rt.run(peer.session->get_executor(), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await eventually(narvo::test::kPatience, [&] { return budget->used() == 0; }));
    EXPECT_EQ(peer.session->inbound_reserved(), 0u);
  });
}

}  // namespace
}  // namespace narvo::p2p
