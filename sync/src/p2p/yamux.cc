#include "sync/src/p2p/yamux.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/src/log.h"

namespace narvo::p2p {

namespace {

constexpr const char* kLog = "narvo_sync::network::yamux";

constexpr std::uint8_t kTypeData = 0;
constexpr std::uint8_t kTypeWindowUpdate = 1;
constexpr std::uint8_t kTypePing = 2;
constexpr std::uint8_t kTypeGoAway = 3;

constexpr std::uint16_t kSyn = 0x1;
constexpr std::uint16_t kAck = 0x2;
constexpr std::uint16_t kFin = 0x4;
constexpr std::uint16_t kRst = 0x8;

constexpr std::uint32_t kGoAwayNormal = 0;
constexpr std::uint32_t kGoAwayProtocol = 1;
constexpr std::optional<std::uint32_t> kNoGoAway;

constexpr std::size_t kHeaderSize = 12;
// The reader's buffer grows from kMinReadBuffer to kReadBufferSize while reads fill it.
constexpr std::size_t kReadBufferSize = 128 * 1024;
constexpr std::size_t kMinReadBuffer = 4 * 1024;
// Queue buffers larger than this are let go once the writer has had nothing to write for
// kQueueLinger.
constexpr std::size_t kKeepQueueCapacity = 64 * 1024;
constexpr auto kQueueLinger = std::chrono::milliseconds(250);
// Data writers wait while this many bytes are queued for the connection.
constexpr std::size_t kOutHighWater = 1024 * 1024;
// Pong answers are sent only while less than kOutHighWater is queued. Frames that answer
// the remote (acknowledgements, refusals, window updates) may pile up to kControlLimit;
// past it, or after kMaxRefusedPongs pings went unanswered, the remote is flooding a
// session whose output it does not read, and the session ends.
constexpr std::size_t kControlLimit = kOutHighWater + 256 * 1024;
constexpr std::size_t kMaxRefusedPongs = 1024;

enum AbuseKind { kAbuseFlood = 1, kAbuseWriteTimeout = 2, kAbuseBudget = 4 };
// After a local close, how long the remote gets to close its side before the connection
// is cut.
constexpr auto kLingerAfterClose = std::chrono::seconds(2);

class YamuxCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "narvo.yamux"; }
  std::string message(int v) const override {
    switch (static_cast<YamuxErrc>(v)) {
      case YamuxErrc::protocol_error: return "yamux protocol error";
      case YamuxErrc::stream_reset: return "stream reset";
      case YamuxErrc::session_closed: return "yamux session closed";
      case YamuxErrc::too_many_streams: return "too many streams";
      case YamuxErrc::write_closed: return "stream closed for writing";
      case YamuxErrc::idle_timeout: return "connection idle timeout";
      case YamuxErrc::write_timeout: return "connection write timed out";
      case YamuxErrc::flood: return "remote flooded the session";
    }
    return "unknown yamux error";
  }
};

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Timers serve as condition variables on the strand: a waiter sets the timer to never
// expire and waits; a notifier cancels it. Checking the condition and starting the wait
// happen without a suspension in between, so no wake-up is lost.
asio::awaitable<void> wait_on(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

const std::error_category& yamux_category() noexcept {
  static const YamuxCategory c;
  return c;
}
std::error_code make_error_code(YamuxErrc e) noexcept { return {static_cast<int>(e), yamux_category()}; }

// ---------------------------------------------------------------------------------------
// Stream state

struct YamuxStream::State {
  State(std::uint32_t id_, const asio::any_io_executor& ex, std::uint32_t window)
      : id(id_), read_wait(ex), write_wait(ex), window(window), recv_credit(window), send_credit(window), granted(window) {}

  std::uint32_t id;
  asio::steady_timer read_wait;
  asio::steady_timer write_wait;

  // Received, unread bytes: [rhead, rbuf.size()). Never more than the window.
  std::vector<std::uint8_t> rbuf;
  std::size_t rhead = 0;

  std::uint32_t window;         // receive window: recv_credit + buffered + consumed
  std::uint32_t recv_credit;    // Data bytes the remote may still send
  std::uint32_t consumed = 0;   // read since the last window update we sent
  std::uint64_t send_credit;    // Data bytes we may still send
  std::uint64_t granted;        // Data bytes the remote was ever allowed to send
  std::uint64_t credit_cap = std::numeric_limits<std::uint64_t>::max();  // the most `granted` may reach

  bool local_fin = false;
  bool remote_fin = false;
  bool in_map = true;
  bool inbound = false;        // opened by the remote: its credit comes from the budgets
  std::size_t reserved = 0;    // credit granted and taken from the inbound budgets
  bool starved = false;        // a window update waits for budget
  bool waits_space = false;    // the writer waits for the session's queue to drain
  std::error_code error;  // stream_reset or session_closed once the stream is dead

  std::size_t buffered() const { return rbuf.size() - rhead; }
  bool done() const { return error || (local_fin && remote_fin); }
  void wake() {
    read_wait.cancel();
    write_wait.cancel();
  }
};

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<State> state)
    : session_(std::move(session)), state_(std::move(state)) {}

YamuxStream::~YamuxStream() {
  // An unfinished stream is aborted so the remote is not left waiting on it.
  asio::dispatch(session_->exec_, [session = session_, st = state_] {
    if (st->done()) return;
    session->send_frame(kTypeWindowUpdate, kRst, st->id, 0);
    st->error = make_error_code(YamuxErrc::stream_reset);
    st->wake();
    session->forget_if_done(*st);
  });
}

asio::any_io_executor YamuxStream::get_executor() { return session_->exec_; }
std::uint32_t YamuxStream::id() const noexcept { return state_->id; }

void YamuxStream::limit_receive(std::uint64_t more) noexcept {
  State& s = *state_;
  const std::uint64_t read = s.granted - s.recv_credit - s.buffered();
  s.credit_cap = std::max(s.granted, read + more);
}

asio::awaitable<std::size_t> YamuxStream::read_some(std::span<std::uint8_t> buf, std::error_code& ec) {
  ec.clear();
  State& s = *state_;
  for (;;) {
    const bool reset_hard = s.error && !(s.remote_fin && s.error == YamuxErrc::session_closed);
    if (reset_hard) {
      ec = s.error;
      co_return 0;
    }
    if (s.buffered() > 0) {
      const std::size_t n = std::min(buf.size(), s.buffered());
      std::memcpy(buf.data(), s.rbuf.data() + s.rhead, n);
      s.rhead += n;
      if (s.rhead == s.rbuf.size()) {
        s.rbuf.clear();
        s.rhead = 0;
      }
      session_->on_consumed(s, n);
      co_return n;
    }
    if (s.remote_fin) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (s.error) {
      ec = s.error;
      co_return 0;
    }
    co_await wait_on(s.read_wait);
  }
}

namespace {
// Holds `n` bytes of every budget of `budgets` for its lifetime.
class Held {
 public:
  Held(const std::vector<std::shared_ptr<ByteBudget>>& budgets, std::size_t n) : budgets_(budgets), n_(n) {
    for (auto& b : budgets_) b->take(n_);
  }
  ~Held() {
    for (auto& b : budgets_) b->release(n_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  const std::vector<std::shared_ptr<ByteBudget>>& budgets_;
  std::size_t n_;
};
}  // namespace

asio::awaitable<void> YamuxStream::write_all(std::span<const std::uint8_t> data, std::error_code& ec) {
  ec.clear();
  State& s = *state_;
  YamuxSession& sess = *session_;
  auto keep = session_;
  const Held held(sess.cfg_.write_budgets, data.size());
  if (s.local_fin && !s.error) {
    ec = make_error_code(YamuxErrc::write_closed);
    co_return;
  }
  while (!data.empty()) {
    if (s.error) {
      ec = s.error;
      co_return;
    }
    if (s.send_credit == 0) {
      co_await wait_on(s.write_wait);
      continue;
    }
    if (sess.out_.size() >= kOutHighWater && !sess.closed_) {
      if (!s.waits_space) {
        s.waits_space = true;
        sess.space_waiters_.push_back(state_);
      }
      co_await wait_on(s.write_wait);
      continue;
    }
    // (No initializer list here: g++ 12 miscompiles one held in a coroutine frame.)
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min<std::uint64_t>(data.size(), s.send_credit), sess.cfg_.max_frame_payload));
    sess.send_frame(kTypeData, 0, s.id, static_cast<std::uint32_t>(n), data.first(n));
    s.send_credit -= n;
    data = data.subspan(n);
  }
}

asio::awaitable<void> YamuxStream::close_write(std::error_code& ec) {
  ec.clear();
  State& s = *state_;
  if (s.error) {
    ec = s.error;
    co_return;
  }
  if (s.local_fin) co_return;
  s.local_fin = true;
  session_->send_frame(kTypeWindowUpdate, kFin, s.id, 0);
  session_->forget_if_done(s);
}

void YamuxStream::reset() noexcept {
  asio::dispatch(session_->exec_, [session = session_, st = state_] {
    if (st->error) return;
    if (!(st->local_fin && st->remote_fin)) session->send_frame(kTypeWindowUpdate, kRst, st->id, 0);
    st->error = make_error_code(YamuxErrc::stream_reset);
    st->wake();
    session->forget_if_done(*st);
  });
}

// ---------------------------------------------------------------------------------------
// Session

YamuxSession::YamuxSession(std::unique_ptr<ByteStream> conn, Role role, YamuxConfig config)
    : conn_(std::move(conn)),
      exec_(conn_->get_executor()),
      role_(role),
      cfg_(config),
      next_id_(role == Role::Client ? 1 : 2),
      accept_wait_(exec_),
      out_wait_(exec_),
      write_deadline_(exec_),
      cut_timer_(exec_),
      rbuf_(kMinReadBuffer),
      idle_wait_(exec_),
      closed_wait_(exec_),
      ping_wait_(exec_) {
  if (cfg_.max_frame_payload == 0) cfg_.max_frame_payload = 16 * 1024;
}

YamuxSession::~YamuxSession() = default;

std::shared_ptr<YamuxSession> YamuxSession::create(std::unique_ptr<ByteStream> conn, Role role,
                                                   YamuxConfig config) {
  return std::shared_ptr<YamuxSession>(new YamuxSession(std::move(conn), role, config));
}

void YamuxSession::start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  loops_running_ = 2;
  asio::co_spawn(exec_, [self]() { return self->reader_loop(); }, asio::detached);
  asio::co_spawn(exec_, [self]() { return self->writer_loop(); }, asio::detached);
  if (cfg_.idle_timeout.count() > 0)
    asio::co_spawn(exec_, [self]() { return self->idle_loop(); }, asio::detached);
}

std::unique_ptr<YamuxStream> YamuxSession::open_stream(std::error_code& ec) {
  ec.clear();
  if (closed_ || remote_goaway_) {
    ec = make_error_code(YamuxErrc::session_closed);
    return nullptr;
  }
  if (streams_.size() >= cfg_.max_streams) {
    ec = make_error_code(YamuxErrc::too_many_streams);
    return nullptr;
  }
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    // Stream ids are used up; the session cannot open more.
    ec = make_error_code(YamuxErrc::too_many_streams);
    return nullptr;
  }
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_shared<YamuxStream::State>(id, exec_, cfg_.window);
  streams_.emplace(id, st);
  note_stream_count();
  send_frame(kTypeWindowUpdate, kSyn, id, 0);
  return std::make_unique<YamuxStream>(shared_from_this(), std::move(st));
}

asio::awaitable<std::unique_ptr<YamuxStream>> YamuxSession::accept_stream(std::error_code& ec) {
  ec.clear();
  auto self = shared_from_this();  // keeps the session alive across the wait
  for (;;) {
    if (!accept_queue_.empty()) {
      auto st = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      co_return std::make_unique<YamuxStream>(self, std::move(st));
    }
    if (closed_) {
      ec = make_error_code(YamuxErrc::session_closed);
      co_return nullptr;
    }
    co_await wait_on(accept_wait_);
  }
}

void YamuxSession::close() { fail(make_error_code(YamuxErrc::session_closed), kGoAwayNormal); }

asio::awaitable<void> YamuxSession::wait_closed() {
  auto self = shared_from_this();
  while (!released_) co_await wait_on(closed_wait_);
}

asio::awaitable<std::chrono::nanoseconds> YamuxSession::ping(std::error_code& ec) {
  ec.clear();
  auto self = shared_from_this();
  if (closed_) {
    ec = make_error_code(YamuxErrc::session_closed);
    co_return std::chrono::nanoseconds{0};
  }
  while (ping_waiting_ != 0 && !closed_) co_await wait_on(ping_wait_);
  const std::uint32_t opaque = ping_next_++;
  ping_waiting_ = opaque;
  ping_answered_ = false;
  const auto t0 = std::chrono::steady_clock::now();
  send_frame(kTypePing, kSyn, 0, opaque);
  while (!ping_answered_ && !closed_) co_await wait_on(ping_wait_);
  const bool ok = ping_answered_;
  ping_waiting_ = 0;
  ping_answered_ = false;
  ping_wait_.cancel();
  if (!ok) {
    ec = make_error_code(YamuxErrc::session_closed);
    co_return std::chrono::nanoseconds{0};
  }
  co_return std::chrono::steady_clock::now() - t0;
}

void YamuxSession::send_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                              std::span<const std::uint8_t> payload) {
  if (closed_ && type != kTypeGoAway) return;
  std::uint8_t h[kHeaderSize];
  h[0] = 0;
  h[1] = type;
  put_u16(h + 2, flags);
  put_u32(h + 4, id);
  put_u32(h + 8, length);
  // Appended as ranges: no zero-filling of space about to be overwritten.
  out_.insert(out_.end(), h, h + kHeaderSize);
  out_.insert(out_.end(), payload.begin(), payload.end());
  out_wait_.cancel();
}

void YamuxSession::fail(std::error_code reason, std::optional<std::uint32_t> goaway_code) {
  if (closed_) return;
  if (goaway_code) send_frame(kTypeGoAway, 0, 0, *goaway_code);
  goaway_sent_ = goaway_code.has_value();
  closed_ = true;
  close_reason_ = reason;
  NARVO_LOG(Debug, kLog, "session closed: {}", reason.message());
  const auto dead = make_error_code(YamuxErrc::session_closed);
  for (auto& [id, st] : streams_) {
    if (!st->error) st->error = dead;
    st->in_map = false;
    release_growth(*st);
    release_reservation(*st);
    st->wake();
  }
  streams_.clear();
  starved_.clear();
  for (auto& st : accept_queue_)
    if (!st->error) st->error = dead;
  for (auto& st : space_waiters_) {
    st->waits_space = false;
    st->write_wait.cancel();
  }
  space_waiters_.clear();
  // Whatever is still queued, the connection is cut a while from now.
  if (started_ && !released_) {
    cut_timer_.expires_after(kLingerAfterClose);
    cut_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec && !self->released_) self->conn_->reset();
    });
  }
  accept_wait_.cancel();
  out_wait_.cancel();
  idle_wait_.cancel();
  ping_wait_.cancel();
}

void YamuxSession::release_growth(YamuxStream::State& s) {
  if (s.window > cfg_.window) growth_ -= s.window - cfg_.window;
  s.window = std::min(s.window, cfg_.window);
}

void YamuxSession::forget_if_done(YamuxStream::State& s) {
  if (!s.done() || !s.in_map) return;
  s.in_map = false;
  release_growth(s);
  release_reservation(s);
  streams_.erase(s.id);
  note_stream_count();
}

void YamuxSession::release_reservation(YamuxStream::State& s) {
  if (s.reserved == 0) return;
  inbound_reserved_ -= s.reserved;
  for (auto& b : cfg_.inbound_budgets) b->release(s.reserved);
  s.reserved = 0;
}

bool YamuxSession::take_credit(YamuxStream::State& s, std::uint32_t n) {
  if (!s.inbound || cfg_.inbound_budgets.empty()) return true;
  if (!ByteBudget::try_take_all(cfg_.inbound_budgets, n)) return false;
  s.reserved += n;
  inbound_reserved_ += n;
  return true;
}

void YamuxSession::retry_starved() {
  std::vector<std::uint32_t> ids;
  ids.swap(starved_);
  for (auto id : ids) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second->starved = false;
    on_consumed(*it->second, 0);
  }
}

void YamuxSession::abuse(int kind, std::string_view what) {
  if (abuse_told_ & static_cast<unsigned>(kind)) return;
  abuse_told_ |= static_cast<unsigned>(kind);
  NARVO_LOG(Debug, kLog, "measure against the remote: {}", what);
  if (cfg_.on_abuse) cfg_.on_abuse(what);
}

bool YamuxSession::queue_control(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  if (closed_) return false;
  if (out_.size() >= kControlLimit) {
    abuse(kAbuseFlood, "session ended: frames to answer piled up while it did not read");
    fail(make_error_code(YamuxErrc::flood), kNoGoAway);
    return false;
  }
  send_frame(type, flags, id, length);
  return true;
}

void YamuxSession::on_consumed(YamuxStream::State& s, std::size_t n) {
  if (s.error || s.remote_fin || closed_) return;
  s.consumed += static_cast<std::uint32_t>(n);
  if (s.starved || s.consumed < s.window / 2) return;
  std::uint32_t delta = s.consumed;
  std::uint32_t grown = s.window;
  const std::uint64_t left = s.credit_cap - s.granted;
  if (left <= delta) {
    // The stream's limit is reached: what the remote may still send is all it ever gets,
    // and the window no longer grows.
    s.consumed = 0;
    if (left == 0) return;
    if (!queue_control(kTypeWindowUpdate, 0, s.id, static_cast<std::uint32_t>(left))) return;
    s.recv_credit += static_cast<std::uint32_t>(left);
    s.granted = s.credit_cap;
    return;
  }
  // The reader keeps up with the remote: the window, not the reader, limits the stream.
  if (s.buffered() <= s.window / 4 && s.window < cfg_.max_window && left > std::uint64_t{delta} + s.window) {
    grown = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::min<std::uint64_t>(std::uint64_t{s.window} * 2, cfg_.max_window), s.window + (cfg_.max_session_growth - growth_)));
  }
  bool ok = take_credit(s, delta + (grown - s.window));
  if (!ok && grown != s.window) {
    grown = s.window;
    ok = take_credit(s, delta);
  }
  if (!ok) {
    // Over budget: the remote gets no more credit on this stream until bytes held for
    // other streams are released.
    s.starved = true;
    starved_.push_back(s.id);
    abuse(kAbuseBudget, "budget for inbound requests exhausted: its streams wait");
    if (!budget_wait_armed_) {
      budget_wait_armed_ = true;
      std::weak_ptr<YamuxSession> weak = weak_from_this();
      for (auto& b : cfg_.inbound_budgets)
        b->on_release(exec_, [weak] {
          if (auto self = weak.lock()) {
            self->budget_wait_armed_ = false;
            self->retry_starved();
          }
        });
      // A release between the failed take and the registration would be missed: look
      // once more after it.
      asio::post(exec_, [weak] {
        if (auto self = weak.lock()) self->retry_starved();
      });
    }
    return;
  }
  growth_ += grown - s.window;
  delta += grown - s.window;
  s.window = grown;
  if (!queue_control(kTypeWindowUpdate, 0, s.id, delta)) return;
  s.recv_credit += delta;
  s.granted += delta;
  s.consumed = 0;
}

void YamuxSession::note_stream_count() { idle_wait_.cancel(); }

asio::awaitable<void> YamuxSession::writer_loop() {
  std::error_code ec;
  for (;;) {
    if (!out_.empty()) {
      out_spare_.swap(out_);
      for (auto& st : space_waiters_) {
        st->waits_space = false;
        st->write_wait.cancel();
      }
      space_waiters_.clear();
      co_await write_out(out_spare_, ec);
      wrote_since_quiet_ = true;
      out_spare_.clear();
      if (out_spare_.capacity() > 2 * kControlLimit) std::vector<std::uint8_t>().swap(out_spare_);
      if (ec) {
        fail(ec, kNoGoAway);
        break;
      }
      continue;
    }
    if (closed_) break;
    if (wrote_since_quiet_) {
      // Caught up with streams that may still be sending (a writer waits for credit, or
      // builds its next part): the buffers, ours and the connection's, are kept for their
      // next frames, which then land in memory already touched instead of in fresh
      // buffers grown from nothing. A queue that stays empty for kQueueLinger gives them
      // back.
      out_wait_.expires_after(kQueueLinger);
      std::error_code wec;
      co_await out_wait_.async_wait(asio::redirect_error(asio::use_awaitable, wec));
      if (wec || !out_.empty() || closed_) continue;  // woken by a frame (or the end)
      wrote_since_quiet_ = false;
      if (out_.capacity() > kKeepQueueCapacity) std::vector<std::uint8_t>().swap(out_);
      if (out_spare_.capacity() > kKeepQueueCapacity) std::vector<std::uint8_t>().swap(out_spare_);
      conn_->release_buffers();
      continue;
    }
    co_await wait_on(out_wait_);
  }
  if (!ec) {
    // Everything is written, GoAway included: close our side and give the remote a moment
    // to close its own before the connection is cut.
    std::error_code cec;
    co_await conn_->close_write(cec);
    const auto deadline = std::chrono::steady_clock::now() + kLingerAfterClose;
    while (loops_running_ > 1 && std::chrono::steady_clock::now() < deadline) {
      out_wait_.expires_at(deadline);
      std::error_code wec;
      co_await out_wait_.async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
  }
  conn_->reset();
  --loops_running_;
  while (loops_running_ > 0) co_await wait_on(closed_wait_);
  released_ = true;
  cut_timer_.cancel();
  write_deadline_.cancel();
  std::vector<std::uint8_t>().swap(out_);
  std::vector<std::uint8_t>().swap(out_spare_);
  closed_wait_.cancel();
}

asio::awaitable<void> YamuxSession::write_out(std::vector<std::uint8_t>& bytes, std::error_code& ec) {
  if (cfg_.write_timeout.count() > 0) {
    write_deadline_.expires_after(cfg_.write_timeout);
    write_deadline_.async_wait([self = shared_from_this()](std::error_code wec) {
      if (wec || self->released_) return;
      self->write_timed_out_ = true;
      self->abuse(kAbuseWriteTimeout, "session ended: it did not read what was sent to it");
      self->fail(make_error_code(YamuxErrc::write_timeout), kNoGoAway);
      self->conn_->reset();
    });
  }
  co_await conn_->write_all(bytes, ec);
  write_deadline_.cancel();
  if (write_timed_out_) ec = make_error_code(YamuxErrc::write_timeout);
}

asio::awaitable<void> YamuxSession::idle_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (streams_.empty() && accept_queue_.empty()) {
      idle_wait_.expires_after(cfg_.idle_timeout);
      std::error_code ec;
      co_await idle_wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !closed_ && streams_.empty() && accept_queue_.empty()) {
        NARVO_LOG(Debug, kLog, "closing idle connection");
        fail(make_error_code(YamuxErrc::idle_timeout), kGoAwayNormal);
      }
    } else {
      co_await wait_on(idle_wait_);
    }
  }
}

asio::awaitable<bool> YamuxSession::fill(std::size_t n, std::error_code& ec) {
  while (rend_ - rpos_ < n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      // A quiet session waits with a small buffer: a large one is let go once a read
      // brought in only a small part of it.
      if (rbuf_.size() > kMinReadBuffer && last_read_ < rbuf_.size() / 8) std::vector<std::uint8_t>(kMinReadBuffer).swap(rbuf_);
    }
    // Moving a short unparsed tail to the front is cheap, and leaves room for the layer
    // below to hand over whole messages.
    if (rpos_ > 0 && (rend_ - rpos_ <= 4096 || rbuf_.size() - rend_ < n)) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    // A read that filled all the room there was means more is coming: the buffer grows.
    if (rbuf_.size() < kReadBufferSize && (rend_ == rbuf_.size() || last_read_ == last_room_))
      rbuf_.resize(std::min(kReadBufferSize, std::max(2 * rbuf_.size(), rend_ + n)));
    last_room_ = rbuf_.size() - rend_;
    const std::size_t got = co_await conn_->read_some(std::span(rbuf_).subspan(rend_), ec);
    if (ec) co_return false;
    last_read_ = got;
    rend_ += got;
  }
  co_return true;
}

asio::awaitable<void> YamuxSession::reader_loop() {
  std::error_code ec;
  for (;;) {
    if (!co_await fill(kHeaderSize, ec)) {
      if (ec == asio::error::eof)
        fail(make_error_code(YamuxErrc::session_closed), kNoGoAway);
      else
        fail(ec, kNoGoAway);
      break;
    }
    const std::uint8_t* h = rbuf_.data() + rpos_;
    const std::uint8_t version = h[0];
    const std::uint8_t type = h[1];
    const std::uint16_t flags = get_u16(h + 2);
    const std::uint32_t id = get_u32(h + 4);
    const std::uint32_t length = get_u32(h + 8);
    rpos_ += kHeaderSize;
    if (version != 0) {
      NARVO_LOG(Debug, kLog, "frame of version {}", version);
      fail(make_error_code(YamuxErrc::protocol_error), kGoAwayProtocol);
      break;
    }
    if (!co_await handle_frame(type, flags, id, length, ec)) break;
  }
  if (!ec && goaway_sent_) {
    // After a protocol error nothing more is parsed, but the connection is drained until
    // the remote closes (or the writer cuts it), so our go-away is not lost to a reset.
    // A remote that flooded the session gets no go-away and is not read any further.
    std::error_code dec;
    while (!dec) {
      rpos_ = rend_ = 0;
      co_await conn_->read_some(rbuf_, dec);
    }
  }
  --loops_running_;
  out_wait_.cancel();
  closed_wait_.cancel();
}

std::shared_ptr<YamuxStream::State> YamuxSession::incoming_stream(std::uint32_t id, std::uint16_t flags,
                                                                  bool& refused) {
  refused = false;
  auto it = streams_.find(id);
  if (!(flags & kSyn)) return it == streams_.end() ? nullptr : it->second;
  if (closed_) {
    refused = true;
    return nullptr;
  }
  if (it != streams_.end()) return nullptr;  // a second SYN: the caller reports it
  if (streams_.size() >= cfg_.max_streams || accept_queue_.size() >= cfg_.max_accept_backlog || remote_goaway_) {
    NARVO_LOG(Trace, kLog, "refusing inbound stream {}: limit reached", id);
    queue_control(kTypeWindowUpdate, kRst, id, 0);
    refused = true;
    return nullptr;
  }
  if (out_.size() >= kControlLimit) {
    queue_control(kTypeWindowUpdate, kAck, id, 0);  // ends the session
    refused = true;
    return nullptr;
  }
  auto st = std::make_shared<YamuxStream::State>(id, exec_, cfg_.window);
  st->inbound = true;
  if (!cfg_.inbound_budgets.empty()) {
    // The initial window is the protocol's: granted whatever the budgets hold, and counted.
    for (auto& b : cfg_.inbound_budgets) b->take(cfg_.window);
    st->reserved = cfg_.window;
    inbound_reserved_ += cfg_.window;
  }
  streams_.emplace(id, st);
  accept_queue_.push_back(st);
  note_stream_count();
  send_frame(kTypeWindowUpdate, kAck, id, 0);
  accept_wait_.cancel();
  return st;
}

void YamuxSession::apply_stream_flags(YamuxStream::State& s, std::uint16_t flags) {
  if (flags & kRst) {
    if (!s.error) s.error = make_error_code(YamuxErrc::stream_reset);
    s.wake();
    forget_if_done(s);
    return;
  }
  if (flags & kFin) {
    s.remote_fin = true;
    s.read_wait.cancel();
    forget_if_done(s);
  }
}

asio::awaitable<bool> YamuxSession::handle_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                                 std::uint32_t length, std::error_code& ec) {
  const auto protocol_error = [this](const char* what) {
    NARVO_LOG(Debug, kLog, "protocol error: {}", what);
    fail(make_error_code(YamuxErrc::protocol_error), kGoAwayProtocol);
    return false;
  };

  switch (type) {
    case kTypeData:
    case kTypeWindowUpdate: {
      if (id == 0) co_return protocol_error("stream frame on stream 0");
      const bool remote_parity = (id % 2 == 1) == (role_ == Role::Server);
      if ((flags & kSyn) && !remote_parity) co_return protocol_error("SYN with a local stream id");
      if ((flags & kSyn) && streams_.count(id) != 0) co_return protocol_error("SYN for an open stream");
      bool refused = false;
      std::shared_ptr<YamuxStream::State> st = incoming_stream(id, flags, refused);

      if (type == kTypeWindowUpdate) {
        if (st) {
          st->send_credit += length;
          if (st->send_credit > std::numeric_limits<std::uint32_t>::max())
            co_return protocol_error("send window over 4 GiB");
          st->write_wait.cancel();
          apply_stream_flags(*st, flags);
        }
        co_return true;
      }

      // Data: the payload follows the header.
      if (st) {
        if (length > st->recv_credit) co_return protocol_error("data beyond the receive window");
        st->recv_credit -= length;
      } else if (length > std::max(cfg_.window, cfg_.max_window)) {
        // Frames for a stream we already dropped are discarded, but never more than the
        // largest window: the remote cannot have been granted more.
        co_return protocol_error("oversized data frame for an unknown stream");
      }
      std::uint32_t left = length;
      while (left > 0) {
        if (!co_await fill(1, ec)) {
          fail(ec == asio::error::eof ? make_error_code(YamuxErrc::session_closed) : ec,
               kNoGoAway);
          co_return false;
        }
        const std::size_t take = std::min<std::size_t>(left, rend_ - rpos_);
        if (st && !st->error && !st->remote_fin) {
          if (st->rhead > 0 && st->rhead >= st->rbuf.size() / 2) {
            st->rbuf.erase(st->rbuf.begin(), st->rbuf.begin() + static_cast<std::ptrdiff_t>(st->rhead));
            st->rhead = 0;
          }
          st->rbuf.insert(st->rbuf.end(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
                          rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + take));
          st->read_wait.cancel();
        }
        rpos_ += take;
        left -= static_cast<std::uint32_t>(take);
      }
      if (st) apply_stream_flags(*st, flags);
      co_return true;
    }
    case kTypePing:
      if (id != 0) co_return protocol_error("ping on a stream");
      if (flags & kSyn) {
        if (out_.size() < kOutHighWater) {
          send_frame(kTypePing, kAck, 0, length);
        } else if (++pongs_refused_ > kMaxRefusedPongs) {
          abuse(kAbuseFlood, "session ended: ping flood while it did not read");
          fail(make_error_code(YamuxErrc::flood), kNoGoAway);
          co_return false;
        }
      } else if ((flags & kAck) && ping_waiting_ != 0 && length == ping_waiting_) {
        ping_answered_ = true;
        ping_wait_.cancel();
      }
      co_return true;
    case kTypeGoAway:
      if (id != 0) co_return protocol_error("go-away on a stream");
      NARVO_LOG(Debug, kLog, "remote sent go-away, code {}", length);
      remote_goaway_ = true;
      fail(make_error_code(YamuxErrc::session_closed), kNoGoAway);
      // Keep reading until the remote closes, so that its last bytes are not answered
      // with a connection reset.
      co_return true;
    default:
      co_return protocol_error("unknown frame type");
  }
}

}  // namespace narvo::p2p
