// Request-response over Yamux: one stream per request.
//
// Asking side (request_over): open a stream, multistream-select the protocol, write the
// request through the codec (which half-closes the stream), read the response through
// the codec. Answering side (serve_inbound): negotiate the protocol on an inbound stream,
// read the request, hand it to the application, write the application's response (the
// codec half-closes). The whole exchange on either side is bounded by a timeout; when it
// fires the stream is reset, which ends every pending operation on it.
//
// The codec is the application's: a type with
//   using Request = ...; using Response = ...;
//   awaitable<Expected<Request,  std::error_code>> read_request(std::string_view protocol, ByteStream&);
//   awaitable<Expected<Response, std::error_code>> read_response(std::string_view protocol, ByteStream&);
//   awaitable<std::error_code> write_request(std::string_view protocol, ByteStream&, Request);
//   awaitable<std::error_code> write_response(std::string_view protocol, ByteStream&, Response);
// Each write sends the whole message and then closes the writing side; each read reads to
// the end of the stream. A codec keeps no time-outs and knows nothing of peers.
//
// Threading: every function here runs on the session's executor (its connection strand),
// except ResponseChannel::send, which any thread may call.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/src/expected.h"
#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/multistream.h"
#include "sync/src/p2p/queue.h"
#include "sync/src/p2p/resource_manager.h"
#include "sync/src/p2p/yamux.h"

namespace narvo::p2p {

inline constexpr std::chrono::seconds kRequestTimeout{60};
// Streams of the protocol open at once on one connection, each direction.
inline constexpr std::size_t kMaxConcurrentStreams = 100;

namespace detail {
template <class C>
struct AnswerTypeOf {
  using type = typename C::Response;
};
template <class C>
  requires requires { typename C::Answer; }
struct AnswerTypeOf<C> {
  using type = typename C::Answer;
};
}  // namespace detail

// What the answering side writes: the codec's `Answer` type when it has one (something a
// Response converts to, such as a response already in its written form), else Response.
template <class C>
using AnswerOf = typename detail::AnswerTypeOf<C>::type;

template <class C>
concept RequestResponseCodec = requires(C& c, std::string_view proto, ByteStream& s, typename C::Request rq,
                                        AnswerOf<C> rs) {
  { c.read_request(proto, s) } -> std::same_as<asio::awaitable<Expected<typename C::Request, std::error_code>>>;
  { c.read_response(proto, s) } -> std::same_as<asio::awaitable<Expected<typename C::Response, std::error_code>>>;
  { c.write_request(proto, s, std::move(rq)) } -> std::same_as<asio::awaitable<std::error_code>>;
  { c.write_response(proto, s, std::move(rs)) } -> std::same_as<asio::awaitable<std::error_code>>;
};

// A codec that tells, for a request, the most bytes its answer may hold
// (`answer_bound(request)`; 0 for an answer too small to be worth reserving): the swarm
// reserves that much for the bytes held for writing before it hands the request on.
template <class C>
concept BoundsAnswers = requires(const C& c, const typename C::Request& rq) {
  { c.answer_bound(rq) } -> std::convertible_to<std::size_t>;
};

// Why a request of this node failed.
struct OutboundFailure {
  enum class Kind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
  Kind kind;
  std::error_code io;  // for Io: the I/O error
  // "DialFailure", "Timeout", "ConnectionClosed", "UnsupportedProtocols", "Io(<error>)".
  std::string debug() const;
};

// Why a peer's request to this node failed.
struct InboundFailure {
  enum class Kind { Timeout, ConnectionClosed, UnsupportedProtocols, ResponseOmission, Io };
  Kind kind;
  std::error_code io;
  std::string debug() const;
};

// The answering side's handle for one inbound request: the application sends the response
// through it, once. Dropping it unsent tells the stream that no response will come.
//
// It may carry a reservation: bytes taken from the budgets for bytes held for writing
// before the request was handed on, which the answer is to be built within. The exchange
// keeps the reservation until the answer is written, unless the application takes it over
// (take_reservation) to hand it on with an answer that gives it back as it is written.
template <class Response>
class ResponseChannel {
 public:
  explicit ResponseChannel(std::shared_ptr<AsyncQueue<Response>> q,
                           std::shared_ptr<BudgetHold> reservation = std::make_shared<BudgetHold>())
      : q_(std::move(q)), reservation_(std::move(reservation)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& o) noexcept {
    if (this != &o) {
      if (q_) q_->close();
      q_ = std::move(o.q_);
      reservation_ = std::move(o.reservation_);
    }
    return *this;
  }
  // The bytes reserved for the answer (0 when nothing was).
  std::size_t reserved() const { return reservation_ ? reservation_->size() : 0; }
  BudgetHold take_reservation() { return reservation_ ? std::move(*reservation_) : BudgetHold(); }
  void set_reservation(BudgetHold hold) {
    if (reservation_) *reservation_ = std::move(hold);
  }
  ~ResponseChannel() {
    if (q_) q_->close();
  }
  // False when the exchange is already over (timed out, connection gone, already sent).
  bool send(Response r) {
    if (!q_) return false;
    auto q = std::move(q_);
    const bool ok = q->try_send(r);
    q->close();
    return ok;
  }
  bool is_open() const { return q_ && !q_->is_closed(); }

 private:
  std::shared_ptr<AsyncQueue<Response>> q_;
  std::shared_ptr<BudgetHold> reservation_;
};

namespace detail {

// Resets `stream` if the exchange has not finished by `timeout`.
class ExchangeDeadline {
 public:
  ExchangeDeadline(std::shared_ptr<ByteStream> stream, std::chrono::steady_clock::duration timeout,
                   std::function<void()> on_expire = {});
  ~ExchangeDeadline();
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

OutboundFailure outbound_failure_of(std::error_code ec, bool timed_out, bool session_closed);
bool is_connection_gone(std::error_code ec);

}  // namespace detail

// Sends one request on a new stream of `session` and waits for its response. With
// `max_response` set, the remote is granted credit for at most that many bytes after the
// protocol is agreed (YamuxStream::limit_receive): a longer answer waits, unread, until
// the timeout.
template <RequestResponseCodec Codec>
asio::awaitable<Expected<typename Codec::Response, OutboundFailure>> request_over(
    std::shared_ptr<YamuxSession> session, Codec& codec, std::string protocol, typename Codec::Request request,
    std::chrono::steady_clock::duration timeout, std::optional<std::size_t> max_response = std::nullopt) {
  using Out = Expected<typename Codec::Response, OutboundFailure>;
  std::error_code ec;
  std::unique_ptr<YamuxStream> opened = session->open_stream(ec);
  if (ec) co_return unexpected(detail::outbound_failure_of(ec, false, session->is_closed()));
  YamuxStream& ystream = *opened;
  std::shared_ptr<ByteStream> stream(std::move(opened));
  detail::ExchangeDeadline deadline(stream, timeout);

  std::string protos[1] = {protocol};
  auto agreed = co_await multistream::select_outbound(*stream, protos);
  if (!agreed) {
    if (agreed.error().code == Errc::negotiation_failed && !deadline.expired())
      co_return unexpected(OutboundFailure{OutboundFailure::Kind::UnsupportedProtocols, {}});
    co_return unexpected(detail::outbound_failure_of(agreed.error().code, deadline.expired(), session->is_closed()));
  }
  if (max_response) ystream.limit_receive(*max_response);
  ec = co_await codec.write_request(protocol, *stream, std::move(request));
  if (ec) {
    stream->reset();
    co_return unexpected(detail::outbound_failure_of(ec, deadline.expired(), session->is_closed()));
  }
  auto response = co_await codec.read_response(protocol, *stream);
  if (!response) {
    stream->reset();
    co_return unexpected(detail::outbound_failure_of(response.error(), deadline.expired(), session->is_closed()));
  }
  co_return Out(std::move(*response));
}

// Serves one inbound stream: negotiates `protocol`, reads the request, awaits
// `on_request(request, ResponseChannel)` (an awaitable that hands the request on, for
// example into an event queue), waits for the response and writes it. Returns nothing on success, else the failure;
// nullopt for a stream that asked for another protocol (not a failure of this protocol).
template <RequestResponseCodec Codec, class OnRequest>
asio::awaitable<std::optional<InboundFailure>> serve_inbound(std::shared_ptr<ByteStream> stream, Codec& codec,
                                                             std::string protocol, OnRequest on_request,
                                                             std::chrono::steady_clock::duration timeout,
                                                             bool& negotiated) {
  using Response = AnswerOf<Codec>;
  negotiated = false;
  auto reply = std::make_shared<AsyncQueue<Response>>(1);
  // What the swarm reserved for the answer, kept until the answer is written.
  auto reservation = std::make_shared<BudgetHold>();
  detail::ExchangeDeadline deadline(stream, timeout, [reply] { reply->close(); });
  const auto failure = [&](std::error_code e) -> InboundFailure {
    if (deadline.expired()) return {InboundFailure::Kind::Timeout, {}};
    if (detail::is_connection_gone(e)) return {InboundFailure::Kind::ConnectionClosed, {}};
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
  co_await on_request(std::move(*request), ResponseChannel<Response>(reply, reservation));
  // Wakes on the response, on the channel dropped unsent, or on the deadline (which closes
  // the reply queue).
  std::optional<Response> response = co_await reply->receive();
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

}  // namespace narvo::p2p
