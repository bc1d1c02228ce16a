#include "sync/src/p2p/request_response.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "core/src/line_limit.h"
#include "core/src/log.h"
#include "sync/src/p2p/multistream.h"

namespace narvo::p2p {

namespace {

constexpr const char* kLog = "narvo_sync::network::swarm";

std::string io_debug(std::error_code ec) { return fmt::format("Io({}: {})", ec.category().name(), ec.message()); }

// Resets `stream` if the exchange has not finished by `timeout`. Once that time has come
// the exchange counts as expired even before the timer has run (a reset of the remote's,
// whose own deadline came as well, may arrive first).
class ExchangeDeadline {
 public:
  ExchangeDeadline(std::shared_ptr<ByteStream> stream, std::chrono::steady_clock::duration timeout,
                   std::function<void()> on_expire = {})
      : timer_(stream->get_executor(), timeout),
        at_(std::chrono::steady_clock::now() + timeout),
        expired_(std::make_shared<bool>(false)) {
    timer_.async_wait([stream = std::move(stream), expired = expired_, on_expire = std::move(on_expire)](std::error_code ec) {
      if (ec) return;
      *expired = true;
      stream->reset();
      if (on_expire) on_expire();
    });
  }
  ~ExchangeDeadline() { timer_.cancel(); }
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  bool expired() const { return *expired_ || std::chrono::steady_clock::now() >= at_; }

 private:
  asio::steady_timer timer_;
  const std::chrono::steady_clock::time_point at_;
  std::shared_ptr<bool> expired_;
};

bool is_connection_gone(std::error_code ec) {
  return ec == YamuxErrc::session_closed || ec == YamuxErrc::idle_timeout || ec == YamuxErrc::write_timeout ||
         ec == YamuxErrc::flood || ec == Errc::connection_closed;
}

OutboundFailure outbound_failure_of(std::error_code ec, bool timed_out, bool session_closed) {
  if (timed_out) return {OutboundFailure::Kind::Timeout, {}};
  if (session_closed || is_connection_gone(ec)) return {OutboundFailure::Kind::ConnectionClosed, {}};
  return {OutboundFailure::Kind::Io, ec};
}

void wake_front(std::deque<std::shared_ptr<asio::steady_timer>>& q) {
  if (q.empty()) return;
  q.front()->cancel();
  q.pop_front();
}

}  // namespace

std::string OutboundFailure::debug() const {
  switch (kind) {
    case Kind::DialFailure: return "DialFailure";
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::Io: return io_debug(io);
  }
  return "Io";
}

std::string InboundFailure::debug() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::ResponseOmission: return "ResponseOmission";
    case Kind::Io: return io_debug(io);
  }
  return "Io";
}

// ---- ResponseSlot

ResponseSlot& ResponseSlot::operator=(ResponseSlot&& o) noexcept {
  if (this != &o) {
    if (q_) q_->close();
    q_ = std::move(o.q_);
    reservation_ = std::move(o.reservation_);
  }
  return *this;
}

ResponseSlot::~ResponseSlot() {
  if (q_) q_->close();
}

bool ResponseSlot::send(Boxed answer) {
  if (!q_) return false;
  auto q = std::move(q_);
  const bool ok = q->try_send(answer);
  q->close();
  return ok;
}

// ---- One exchange

asio::awaitable<Expected<Boxed, OutboundFailure>> request_over(std::shared_ptr<YamuxSession> session,
                                                                     AnyCodec& codec, std::string protocol,
                                                                     Boxed request,
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     std::optional<std::size_t> max_response) {
  std::error_code ec;
  std::unique_ptr<YamuxStream> opened = session->open_stream(ec);
  if (ec) co_return unexpected(outbound_failure_of(ec, false, session->is_closed()));
  YamuxStream& ystream = *opened;
  std::shared_ptr<ByteStream> stream(std::move(opened));
  ExchangeDeadline deadline(stream, timeout);

  std::string protos[1] = {protocol};
  auto agreed = co_await multistream::select_outbound(*stream, protos);
  if (!agreed) {
    if (agreed.error().code == Errc::negotiation_failed && !deadline.expired())
      co_return unexpected(OutboundFailure{OutboundFailure::Kind::UnsupportedProtocols, {}});
    co_return unexpected(outbound_failure_of(agreed.error().code, deadline.expired(), session->is_closed()));
  }
  if (max_response) ystream.limit_receive(*max_response);
  ec = co_await codec.write_request(protocol, *stream, std::move(request));
  if (ec) {
    stream->reset();
    co_return unexpected(outbound_failure_of(ec, deadline.expired(), session->is_closed()));
  }
  auto response = co_await codec.read_response(protocol, *stream);
  if (!response) {
    stream->reset();
    co_return unexpected(outbound_failure_of(response.error(), deadline.expired(), session->is_closed()));
  }
  co_return std::move(*response);
}

asio::awaitable<std::optional<InboundFailure>> serve_inbound(std::shared_ptr<ByteStream> stream, AnyCodec& codec,
                                                             std::string protocol, OnRequest on_request,
                                                             std::chrono::steady_clock::duration timeout,
                                                             bool& negotiated) {
  negotiated = false;
  auto reply = std::make_shared<AsyncQueue<Boxed>>(1);
  // What the behaviour reserved for the answer, kept until the answer is written.
  auto reservation = std::make_shared<BudgetHold>();
  ExchangeDeadline deadline(stream, timeout, [reply] { reply->close(); });
  const auto failure = [&](std::error_code e) -> InboundFailure {
    if (deadline.expired()) return {InboundFailure::Kind::Timeout, {}};
    if (is_connection_gone(e)) return {InboundFailure::Kind::ConnectionClosed, {}};
    return {InboundFailure::Kind::Io, e};
  };

  std::string protos[1] = {protocol};
  auto agreed = co_await multistream::select_inbound(*stream, protos);
  if (!agreed) {
    stream->reset();
    co_return std::nullopt;
  }
  negotiated = true;
  auto request = co_await codec.read_request(protocol, *stream);
  if (!request) {
    stream->reset();
    co_return failure(request.error());
  }
  co_await on_request(std::move(*request), ResponseSlot(reply, reservation));
  // Wakes on the response, on the channel dropped unsent, or on the deadline (which closes
  // the reply queue).
  std::optional<Boxed> response = co_await reply->receive();
  if (!response) {
    stream->reset();
    if (deadline.expired()) co_return InboundFailure{InboundFailure::Kind::Timeout, {}};
    co_return InboundFailure{InboundFailure::Kind::ResponseOmission, {}};
  }
  std::error_code ec = co_await codec.write_response(protocol, *stream, std::move(*response));
  if (ec) {
    stream->reset();
    co_return failure(ec);
  }
  co_return std::nullopt;
}

// ---- The behaviour

// (Events are built into named objects before they are emitted: g++ 12 may destroy the
// temporaries of a co_await expression twice when the frame is destroyed while suspended.)

std::shared_ptr<RequestResponse> RequestResponse::create(std::unique_ptr<AnyCodec> codec, Config config, Emit emit,
                                                         ReportAbuse report_abuse) {
  return std::shared_ptr<RequestResponse>(
      new RequestResponse(std::move(codec), std::move(config), std::move(emit), std::move(report_abuse)));
}

RequestResponse::RequestResponse(std::unique_ptr<AnyCodec> codec, Config config, Emit emit, ReportAbuse report_abuse)
    : codec_(std::move(codec)), cfg_(std::move(config)), emit_(std::move(emit)), report_abuse_(std::move(report_abuse)) {}

void RequestResponse::serve(std::shared_ptr<Connection> conn) {
  auto ex = conn->session()->get_executor();
  asio::co_spawn(ex, [self = shared_from_this(), conn]() { return self->inbound_loop(conn); }, asio::detached);
}

void RequestResponse::send(std::shared_ptr<Connection> conn, RequestId id, Boxed request,
                           std::chrono::steady_clock::time_point deadline) {
  auto ex = conn->session()->get_executor();
  auto holder = std::make_shared<Boxed>(std::move(request));
  asio::co_spawn(
      ex, [self = shared_from_this(), conn, id, holder, deadline]() { return self->outbound(conn, id, std::move(*holder), deadline); },
      asio::detached);
}

void RequestResponse::closed(Connection& conn) {
  for (auto& t : conn.slot_waiters_) t->cancel();
  for (auto& t : conn.answer_waiters_) t->cancel();
  conn.slot_waiters_.clear();
  conn.answer_waiters_.clear();
  if (conn.refused_streams_ > 0)
    NARVO_LOG_LIMITED(Debug, kLog, "... and {} more connections had inbound streams refused",
                      "{} inbound streams of connection {} were refused: over the limit", conn.refused_streams_, conn.id_);
}

asio::awaitable<void> RequestResponse::inbound_loop(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  for (;;) {
    std::error_code ec;
    auto st = co_await conn->session_->accept_stream(ec);
    if (ec) co_return;
    if (!conn->scope_->has_stream_room()) {
      // The count is logged when the connection closes.
      if (conn->refused_streams_++ == 0)
        NARVO_LOG_LIMITED(Debug, kLog, "... and {} more connections with too many streams",
                          "too many streams with {}: refusing inbound ones", conn->peer_.to_string());
      if (conn->refused_streams_ == kAbusiveRefusals)
        report_abuse_(conn->peer_, "inbound streams refused: it keeps opening streams over the limit");
      st->reset();
      continue;
    }
    conn->scope_->stream_opened(ConnectionScope::Direction::Inbound);
    std::shared_ptr<ByteStream> stream(std::move(st));
    asio::co_spawn(conn->session_->get_executor(), [self, conn, stream]() { return self->serve_one(conn, stream); },
                   asio::detached);
  }
}

asio::awaitable<void> RequestResponse::serve_one(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> stream) {
  auto self = shared_from_this();
  const RequestId id = next_request_id();
  const auto deadline = std::chrono::steady_clock::now() + cfg_.request_timeout;
  bool counted = false;
  auto on_request = [this, conn, id, deadline, &counted](Boxed req, ResponseSlot ch) -> asio::awaitable<void> {
    // Handed on only while the connection's answers in progress leave room and the most
    // the answer may hold could be reserved from the bytes held for writing; else the
    // request waits (and times out: the channel is dropped unsent once its deadline has
    // passed).
    BudgetHold reserved;
    if (!co_await wait_answer_room(conn, deadline, answer_bound(req), reserved)) co_return;
    ch.set_reservation(std::move(reserved));
    conn->scope_->answer_begun();
    counted = true;
    RequestResponseEvent ev = AnyInboundRequest{conn->peer_, id, std::move(req), std::move(ch)};
    co_await emit_(std::move(ev));
  };
  bool negotiated = false;
  auto failure = co_await serve_inbound(stream, *codec_, cfg_.protocol, on_request, cfg_.request_timeout, negotiated);
  conn->scope_->stream_closed(ConnectionScope::Direction::Inbound);
  wake_front(conn->slot_waiters_);
  if (failure) {
    NARVO_LOG_LIMITED(Debug, kLog, "... and {} more inbound requests failed", "inbound request {} from {} failed: {}", id,
                      conn->peer_.to_string(), failure->debug());
    RequestResponseEvent ev = ResponseFailed{conn->peer_, id, *failure};
    co_await emit_(std::move(ev));
  } else if (negotiated) {
    RequestResponseEvent ev = ResponseSent{conn->peer_, id};
    co_await emit_(std::move(ev));
  }
  // The outcome is emitted before the answer's place is given back: the application is
  // never handed more than max_answers_per_connection requests of one connection whose
  // outcome it has not been told of.
  if (counted) {
    conn->scope_->answer_ended();
    wake_front(conn->answer_waiters_);
  }
}

asio::awaitable<bool> RequestResponse::wait_answer_room(std::shared_ptr<Connection> conn,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::size_t bound, BudgetHold& reserved) {
  // With a `bound` (the codec's answer_bound), that many bytes are reserved into
  // `reserved` from the peer's and the process's budgets for bytes held for writing, all
  // or nothing; an answer of at most kSmallAnswer bytes is held at once whatever the
  // budgets' totals. Without one, the budgets need only have room.
  const std::vector<std::shared_ptr<ByteBudget>>& budgets = conn->scope_->write_budgets();
  const auto room = [&] {
    if (!conn->scope_->has_answer_room()) return false;
    if (bound == 0) return std::all_of(budgets.begin(), budgets.end(), [](auto& b) { return b->has_room(); });
    if (bound <= kSmallAnswer) {
      reserved = BudgetHold::hold(budgets, bound);
      return true;
    }
    reserved = BudgetHold::try_hold(budgets, bound);
    return static_cast<bool>(reserved);
  };
  while (!room()) {
    if (conn->session_->is_closed() || std::chrono::steady_clock::now() >= deadline) co_return false;
    auto t = std::make_shared<asio::steady_timer>(conn->session_->get_executor());
    // A little past the deadline, so that the exchange's own timeout is seen first.
    t->expires_at(deadline + std::chrono::milliseconds(10));
    conn->answer_waiters_.push_back(t);
    if (conn->scope_->has_answer_room()) {
      // Waiting for bytes held for writing, here or on another connection.
      std::weak_ptr<Connection> weak = conn;
      auto wake = [weak] {
        if (auto c = weak.lock()) wake_front(c->answer_waiters_);
      };
      for (auto& b : budgets) b->on_release(conn->session_->get_executor(), wake);
      // A release between the failed take and the registration would be missed.
      if (room()) {
        std::erase(conn->answer_waiters_, t);
        co_return true;
      }
    }
    std::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(conn->answer_waiters_, t);
  }
  co_return true;
}

asio::awaitable<bool> RequestResponse::wait_request_room(std::shared_ptr<Connection> conn,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         BudgetHold& reserved) {
  // True too when the connection ended: the request then fails as a closed connection.
  const std::vector<std::shared_ptr<ByteBudget>>& budgets = conn->scope_->inbound_budgets();
  bool told = false;
  for (;;) {
    if (conn->session_->is_closed()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    const bool slot = conn->scope_->has_stream_room();
    if (slot && (reserved = BudgetHold::try_hold(budgets, cfg_.answer_limit))) co_return true;
    auto t = std::make_shared<asio::steady_timer>(conn->session_->get_executor());
    t->expires_at(deadline);
    conn->slot_waiters_.push_back(t);
    if (slot) {
      // Waiting for answers in progress, here or elsewhere, to give back their bytes.
      if (!told) {
        told = true;
        NARVO_LOG(Debug, kLog, "a request to {} waits: the budgets for answers are taken", conn->peer_.to_string());
      }
      std::weak_ptr<Connection> weak = conn;
      auto wake = [weak] {
        if (auto c = weak.lock()) wake_front(c->slot_waiters_);
      };
      for (auto& b : budgets) b->on_release(conn->session_->get_executor(), wake);
      // A release between the failed take and the registration would be missed.
      if ((reserved = BudgetHold::try_hold(budgets, cfg_.answer_limit))) {
        std::erase(conn->slot_waiters_, t);
        co_return true;
      }
    }
    std::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(conn->slot_waiters_, t);
  }
}

std::size_t RequestResponse::answer_bound(const Boxed& request) const {
  return std::min(codec_->answer_bound(request), cfg_.answer_bound_limit);
}

asio::awaitable<void> RequestResponse::outbound(std::shared_ptr<Connection> conn, RequestId id, Boxed request,
                                                std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  BudgetHold reserved;
  const bool ready = co_await wait_request_room(conn, deadline, reserved);
  Expected<Boxed, OutboundFailure> result = unexpected(OutboundFailure{OutboundFailure::Kind::Timeout, {}});
  if (ready && std::chrono::steady_clock::now() < deadline) {
    conn->scope_->stream_opened(ConnectionScope::Direction::Outbound);
    result = co_await request_over(conn->session_, *codec_, cfg_.protocol, std::move(request),
                                   deadline - std::chrono::steady_clock::now(), reserved.size());
    conn->scope_->stream_closed(ConnectionScope::Direction::Outbound);
    wake_front(conn->slot_waiters_);
  }
  if (result) {
    RequestResponseEvent ev = AnyResponseReceived{conn->peer_, id, std::move(*result)};
    co_await emit_(std::move(ev));
  } else {
    NARVO_LOG(Debug, kLog, "request {} to {} failed: {}", id, conn->peer_.to_string(), result.error().debug());
    RequestResponseEvent ev = RequestFailed{conn->peer_, id, result.error()};
    co_await emit_(std::move(ev));
  }
}

}  // namespace narvo::p2p
