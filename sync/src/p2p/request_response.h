// Request-response over Yamux: one stream per request, one protocol, both directions.
//
// Asking side (request_over): open a stream, multistream-select the protocol, write the
// request through the codec (which half-closes the stream), read the response through
// the codec.
// Answering side (serve_inbound): agree the protocol on an inbound stream, read the
// request, hand it to the application, write the application's response (the codec
// half-closes). The whole exchange on either side is bounded by a timeout; when it fires
// the stream is reset, which ends every pending operation on it.
//
// The codec is the application's: a type with
//   using Request = ...; using Response = ...;
//   awaitable<Expected<Request,  std::error_code>> read_request(std::string_view protocol, ByteStream&);
//   awaitable<Expected<Response, std::error_code>> read_response(std::string_view protocol, ByteStream&);
//   awaitable<std::error_code> write_request(std::string_view protocol, ByteStream&, Request);
//   awaitable<std::error_code> write_response(std::string_view protocol, ByteStream&, Response);
// Each write sends the whole message and then closes the writing side; each read reads to
// the end of the stream. A codec keeps no time-outs and knows nothing of peers. Below the
// typed front (Swarm<Codec>) the codec is held as an AnyCodec and its messages travel
// as Boxed values, so that nothing here is compiled once per codec.
//
// The behaviour (RequestResponse) serves every connection the swarm hands it, within the
// bounds of the connection's scope (resource_manager.h):
//   - at most `max_streams_per_connection` streams of the protocol per connection, both
//     directions together: inbound ones beyond are refused, outbound requests wait for a
//     slot;
//   - inbound requests are handed to the application only while fewer than
//     `max_answers_per_connection` of the connection's answers are in progress (from the
//     InboundRequest event until the answer's outcome, ResponseSent or ResponseFailed,
//     has been emitted) and, before it is built, the most the answer may hold (the
//     codec's answer_bound) could be reserved from the peer's and the process's budgets
//     for bytes held for writing; the reservation travels with the response channel and
//     is given back as the answer is written;
//   - before a request of this node opens its stream, the most its answer may hold
//     (`answer_limit`) is reserved from the peer's and the process's inbound budgets,
//     the stream's credit is limited to it, and it is given back once the outcome has
//     been emitted; a request waits while the budgets have no room. An answer being read
//     thus always has the credit it needs to finish, so answers never wait on each other.
// A request's timeout runs from the moment it is asked, waiting for a connection, a
// stream slot or budget room included.
//
// Threading: the behaviour's work on a connection runs on the connection's strand (the
// session's executor); ResponseChannel::send may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/src/expected.h"
#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/queue.h"
#include "sync/src/p2p/resource_manager.h"
#include "sync/src/p2p/yamux.h"

namespace narvo::p2p {

inline constexpr std::chrono::seconds kRequestTimeout{60};
// Streams of the protocol open at once on one connection, both directions together.
inline constexpr std::size_t kMaxConcurrentStreams = 100;
// An answer bound up to this is held without waiting for the budgets' room.
inline constexpr std::size_t kSmallAnswer = 64 * 1024;
// Inbound streams refused over the limit on one connection before the peer is reported.
inline constexpr std::size_t kAbusiveRefusals = 100;

using ConnectionId = std::uint64_t;
using RequestId = std::uint64_t;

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
// (`answer_bound(request)`; 0 for an answer too small to be worth reserving): the
// behaviour reserves that much for the bytes held for writing before it hands the request on.
template <class C>
concept BoundsAnswers = requires(const C& c, const typename C::Request& rq) {
  { c.answer_bound(rq) } -> std::convertible_to<std::size_t>;
};

// A message whose type only the typed side knows: Boxed::of puts a value in, take<T>()
// moves it out again (T must be the type put in). Move-only; empty after take.
class Boxed {
 public:
  Boxed() = default;
  template <class T>
  static Boxed of(T value) {
    Boxed b;
    b.p_ = Ptr(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
    return b;
  }
  template <class T>
  T take() && {
    T v = std::move(*static_cast<T*>(p_.get()));
    p_.reset();
    return v;
  }
  template <class T>
  const T& get() const {
    return *static_cast<const T*>(p_.get());
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  using Ptr = std::unique_ptr<void, void (*)(void*)>;
  Ptr p_{nullptr, [](void*) {}};
};

// A codec held without its type: the operations of RequestResponseCodec on Boxed
// messages. answer_bound is 0 for a codec that does not bound its answers.
class AnyCodec {
 public:
  virtual ~AnyCodec() = default;
  virtual asio::awaitable<Expected<Boxed, std::error_code>> read_request(std::string_view protocol,
                                                                               ByteStream& stream) = 0;
  virtual asio::awaitable<Expected<Boxed, std::error_code>> read_response(std::string_view protocol,
                                                                                ByteStream& stream) = 0;
  virtual asio::awaitable<std::error_code> write_request(std::string_view protocol, ByteStream& stream, Boxed request) = 0;
  virtual asio::awaitable<std::error_code> write_response(std::string_view protocol, ByteStream& stream, Boxed answer) = 0;
  virtual std::size_t answer_bound(const Boxed& request) const = 0;
};

// A codec of the application as an AnyCodec: requests are Boxed Codec::Request, responses
// read Boxed Codec::Response, answers written Boxed AnswerOf<Codec>.
template <RequestResponseCodec Codec>
class CodecOf final : public AnyCodec {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Answer = AnswerOf<Codec>;

  explicit CodecOf(Codec codec = {}) : codec_(std::move(codec)) {}

  asio::awaitable<Expected<Boxed, std::error_code>> read_request(std::string_view protocol,
                                                                       ByteStream& stream) override {
    auto r = co_await codec_.read_request(protocol, stream);
    if (!r) co_return unexpected(r.error());
    co_return Boxed::of<Request>(std::move(*r));
  }
  asio::awaitable<Expected<Boxed, std::error_code>> read_response(std::string_view protocol,
                                                                        ByteStream& stream) override {
    auto r = co_await codec_.read_response(protocol, stream);
    if (!r) co_return unexpected(r.error());
    co_return Boxed::of<Response>(std::move(*r));
  }
  asio::awaitable<std::error_code> write_request(std::string_view protocol, ByteStream& stream, Boxed request) override {
    return codec_.write_request(protocol, stream, std::move(request).template take<Request>());
  }
  asio::awaitable<std::error_code> write_response(std::string_view protocol, ByteStream& stream, Boxed answer) override {
    return codec_.write_response(protocol, stream, std::move(answer).template take<Answer>());
  }
  std::size_t answer_bound(const Boxed& request) const override {
    if constexpr (BoundsAnswers<Codec>) {
      return static_cast<std::size_t>(codec_.answer_bound(request.template get<Request>()));
    } else {
      (void)request;
      return 0;
    }
  }

 private:
  Codec codec_;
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

// The answering side's way back to one inbound request's stream, untyped: the
// application sends the answer through it, once. Dropping it unsent tells the stream that
// no response will come.
//
// It may carry a reservation: bytes taken from the budgets for bytes held for writing
// before the request was handed on, which the answer is to be built within. The exchange
// keeps the reservation until the answer is written, unless the application takes it over
// (take_reservation) to hand it on with an answer that gives it back as it is written.
class ResponseSlot {
 public:
  ResponseSlot(std::shared_ptr<AsyncQueue<Boxed>> q, std::shared_ptr<BudgetHold> reservation)
      : q_(std::move(q)), reservation_(std::move(reservation)) {}
  ResponseSlot(ResponseSlot&&) noexcept = default;
  ResponseSlot& operator=(ResponseSlot&& o) noexcept;
  ~ResponseSlot();

  std::size_t reserved() const { return reservation_ ? reservation_->size() : 0; }
  BudgetHold take_reservation() { return reservation_ ? std::move(*reservation_) : BudgetHold(); }
  void set_reservation(BudgetHold hold) {
    if (reservation_) *reservation_ = std::move(hold);
  }
  // False when the exchange is already over (timed out, connection gone, already sent).
  bool send(Boxed answer);
  bool is_open() const { return q_ && !q_->is_closed(); }

 private:
  std::shared_ptr<AsyncQueue<Boxed>> q_;
  std::shared_ptr<BudgetHold> reservation_;
};

// The typed handle of a ResponseSlot, as the application holds it.
template <class Answer>
class ResponseChannel {
 public:
  explicit ResponseChannel(ResponseSlot slot) : slot_(std::move(slot)) {}
  // The bytes reserved for the answer (0 when nothing was).
  std::size_t reserved() const { return slot_.reserved(); }
  BudgetHold take_reservation() { return slot_.take_reservation(); }
  void set_reservation(BudgetHold hold) { slot_.set_reservation(std::move(hold)); }
  // False when the exchange is already over (timed out, connection gone, already sent).
  bool send(Answer answer) { return slot_.send(Boxed::of<Answer>(std::move(answer))); }
  bool is_open() const { return slot_.is_open(); }

 private:
  ResponseSlot slot_;
};

// Sends one request on a new stream of `session` and waits for its response. With
// `max_response` set, the remote is granted credit for at most that many bytes after the
// protocol is agreed (YamuxStream::limit_receive): a longer answer waits, unread, until
// the timeout.
asio::awaitable<Expected<Boxed, OutboundFailure>> request_over(std::shared_ptr<YamuxSession> session,
                                                                     AnyCodec& codec, std::string protocol,
                                                                     Boxed request,
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     std::optional<std::size_t> max_response);

// Serves one inbound stream: agrees `protocol`, reads the request, awaits
// `on_request(request, ResponseSlot)` (which hands the request on, for example into an
// event queue), waits for the response and writes it. Returns nothing on success, else
// the failure; nullopt too for a stream that asked for another protocol (not a failure
// of this protocol; `negotiated` then stays false).
using OnRequest = std::function<asio::awaitable<void>(Boxed request, ResponseSlot channel)>;
asio::awaitable<std::optional<InboundFailure>> serve_inbound(std::shared_ptr<ByteStream> stream, AnyCodec& codec,
                                                             std::string protocol, OnRequest on_request,
                                                             std::chrono::steady_clock::duration timeout,
                                                             bool& negotiated);

// The behaviour's events, with their messages untyped.
struct AnyInboundRequest {
  PeerId peer;
  RequestId request_id;
  Boxed request;
  ResponseSlot channel;
};
struct AnyResponseReceived {
  PeerId peer;
  RequestId request_id;
  Boxed response;
};
struct RequestFailed {  // an outbound failure
  PeerId peer;
  RequestId request_id;
  OutboundFailure failure;
};
struct ResponseFailed {  // an inbound failure
  PeerId peer;
  RequestId request_id;
  InboundFailure failure;
};
struct ResponseSent {
  PeerId peer;
  RequestId request_id;
};
using RequestResponseEvent = std::variant<AnyInboundRequest, AnyResponseReceived, RequestFailed, ResponseFailed, ResponseSent>;

class RequestResponse : public std::enable_shared_from_this<RequestResponse> {
 public:
  struct Config {
    std::string protocol = "/narvo/sync/1.0.0";
    std::chrono::steady_clock::duration request_timeout = kRequestTimeout;
    // Reserved from the inbound budgets for each answer to this node's requests while it
    // is read, and its stream's credit.
    std::size_t answer_limit = 64 * 1024 * 1024;
    // The most that is reserved for one answer of this node, whatever the codec's bound.
    std::size_t answer_bound_limit = 64 * 1024 * 1024;
  };
  // Waits for room in the swarm's event queue, like every event of the swarm.
  using Emit = std::function<asio::awaitable<void>(RequestResponseEvent)>;
  // Told of each measure taken against a peer.
  using ReportAbuse = std::function<void(const PeerId&, std::string_view)>;

  // The behaviour's side of one open connection: made by the swarm when the connection
  // opens, handed to serve() and send(), and ended with closed().
  class Connection {
   public:
    Connection(ConnectionId id, PeerId peer, std::shared_ptr<YamuxSession> session, std::unique_ptr<ConnectionScope> scope)
        : id_(id), peer_(std::move(peer)), session_(std::move(session)), scope_(std::move(scope)) {}
    ConnectionId id() const { return id_; }
    const PeerId& peer() const { return peer_; }
    const std::shared_ptr<YamuxSession>& session() const { return session_; }
    ConnectionScope& scope() const { return *scope_; }

   private:
    friend class RequestResponse;
    const ConnectionId id_;
    const PeerId peer_;
    const std::shared_ptr<YamuxSession> session_;
    const std::unique_ptr<ConnectionScope> scope_;
    // On the connection's strand only:
    std::size_t refused_streams_ = 0;
    // Requests waiting for a stream slot, and inbound requests waiting to be handed to the
    // application; each waits on its own timer, set to its deadline.
    std::deque<std::shared_ptr<asio::steady_timer>> slot_waiters_;
    std::deque<std::shared_ptr<asio::steady_timer>> answer_waiters_;
  };

  static std::shared_ptr<RequestResponse> create(std::unique_ptr<AnyCodec> codec, Config config, Emit emit,
                                                 ReportAbuse report_abuse);

  const Config& config() const { return cfg_; }
  RequestId next_request_id() { return next_request_id_.fetch_add(1); }

  // Serves the streams that the remote opens on `conn` until its session ends; returns at
  // once (the work runs on the connection's strand).
  void serve(std::shared_ptr<Connection> conn);
  // Sends `request` over `conn` within `deadline`; its outcome is emitted as
  // AnyResponseReceived or RequestFailed. Returns at once.
  void send(std::shared_ptr<Connection> conn, RequestId id, Boxed request, std::chrono::steady_clock::time_point deadline);
  // The connection's session has ended: whatever waits on it stops waiting. On its strand.
  void closed(Connection& conn);

 private:
  RequestResponse(std::unique_ptr<AnyCodec> codec, Config config, Emit emit, ReportAbuse report_abuse);

  asio::awaitable<void> inbound_loop(std::shared_ptr<Connection> conn);
  asio::awaitable<void> serve_one(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> stream);
  asio::awaitable<void> outbound(std::shared_ptr<Connection> conn, RequestId id, Boxed request,
                                 std::chrono::steady_clock::time_point deadline);
  asio::awaitable<bool> wait_answer_room(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline,
                                         std::size_t bound, BudgetHold& reserved);
  asio::awaitable<bool> wait_request_room(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline,
                                          BudgetHold& reserved);
  std::size_t answer_bound(const Boxed& request) const;

  const std::unique_ptr<AnyCodec> codec_;
  const Config cfg_;
  const Emit emit_;
  const ReportAbuse report_abuse_;
  std::atomic<RequestId> next_request_id_{1};
};

}  // namespace narvo::p2p
