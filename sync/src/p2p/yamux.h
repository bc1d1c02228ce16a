// Yamux "/yamux/1.0.0": many logical streams over one secure ByteStream.
//
// Wire form: every frame starts with a 12-byte big-endian header (version 0, type, flags,
// stream id, length). Types: Data (length = payload bytes that follow), WindowUpdate
// (length = window delta), Ping (length = opaque value, echoed with ACK), GoAway (length =
// error code; stream id 0). Flags: SYN opens a stream, ACK accepts it, FIN half-closes,
// RST aborts. The dialing side of the connection opens odd stream ids, the listening side
// even ones; id 0 is the session.
//
// Flow control: each direction of each stream starts with a 256 KiB window. The sender may
// have at most the window's worth of unacknowledged Data bytes in flight; the receiver
// hands credit back by WindowUpdate once half the window has been consumed by the reader.
// A stream whose reader keeps up (little is left buffered when credit goes back) gets its
// window doubled with that update, up to `max_window`, so one fast stream is not held to
// a 256 KiB pipe; the windows grown on one session together stay within
// `max_session_growth`. The bytes buffered for one stream never exceed its window: a peer
// that sends more than the credit it has is breaking the protocol and the session ends
// with GoAway "protocol error".
//
// Bounds on what a remote can make the session hold: the frames queued for the
// connection stay within a fixed limit (Data writers wait while 1 MiB is queued; control
// frames beyond that, pong answers first, are refused and a remote that keeps piling them
// up while not reading ends the session with `flood`); every write to the connection must
// finish within `write_timeout`, else the session ends with `write_timeout`; once the
// session ends the connection is cut at most 2 seconds later, whatever is still queued.
// The bytes a remote may send on the streams it opens (all the credit granted to it) are
// taken from `inbound_budgets`: window credit is held back while a budget is exhausted,
// so such streams wait instead of being buffered, and the credit goes back to the
// budgets when the stream ends. The credit of a stream this side opened is not taken from
// them: its opener bounds it (YamuxStream::limit_receive) and accounts for it. The bytes
// handed to write_all count against `write_budgets` until the call returns.
//
// Memory: the reader's buffer and the queue's buffers grow with the traffic and go back
// to a few KiB once the session is quiet (the queue's once nothing was queued for a
// quarter of a second: a stream that pauses for credit keeps them), so an idle session
// holds little.
//
// Threading: a session and all its streams live on the executor of the underlying
// connection (a strand). Every member function, and every operation of a YamuxStream,
// must be called from that executor, except YamuxStream::reset and ~YamuxStream, which
// may run anywhere (they hop onto the strand). One reader coroutine per session parses
// frames; all frames leave through one writer coroutine, so writes never interleave.
//
// Ownership: the session owns the connection. A YamuxStream keeps its session alive.
// Dropping a YamuxStream that is not closed in both directions resets it (RST).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/resource_manager.h"

namespace narvo::p2p {

inline constexpr const char* kYamuxProtocol = "/yamux/1.0.0";

// Failures of the multiplexer, in their own error category ("narvo.yamux").
enum class YamuxErrc {
  protocol_error = 1,  // the remote broke the framing or flow-control rules
  stream_reset,        // the stream was reset (by either side)
  session_closed,      // the session has ended (go-away, connection lost, closed locally)
  too_many_streams,    // the streams-per-connection limit is reached
  write_closed,        // a write after this side's half-close
  idle_timeout,        // the session was closed because it stayed idle
  write_timeout,       // a write to the connection did not finish within its deadline
  flood,               // the remote piled up frames to answer while not reading
};
const std::error_category& yamux_category() noexcept;
std::error_code make_error_code(YamuxErrc e) noexcept;

struct YamuxConfig {
  // Initial receive window of every stream (the remote's initial send credit too).
  std::uint32_t window = 256 * 1024;
  // The largest receive window a stream grows to, and so the most bytes buffered for it.
  // At most `window` turns growing off.
  std::uint32_t max_window = 4 * 1024 * 1024;
  // The most bytes by which the windows of one session's streams together grow past
  // `window`.
  std::size_t max_session_growth = 16 * 1024 * 1024;
  // Most streams open at once on one session (both directions together). Inbound streams
  // over the limit are refused with RST; opening an outbound one fails.
  std::size_t max_streams = 512;
  // Most inbound streams that have arrived and wait to be accepted.
  std::size_t max_accept_backlog = 256;
  // The largest Data payload this side sends in one frame.
  std::size_t max_frame_payload = 64 * 1024;
  // A session on which no stream has been open for this long closes itself (GoAway
  // normal). Zero turns the timer off.
  std::chrono::milliseconds idle_timeout{0};
  // Every write to the connection must finish within this, else the session ends with
  // write_timeout. Zero: no deadline.
  std::chrono::milliseconds write_timeout{60000};
  // Budgets from which the credit granted on remote-opened streams is taken (empty: none).
  std::vector<std::shared_ptr<ByteBudget>> inbound_budgets;
  // Budgets that the bytes held by a write_all in progress count against (empty: none).
  std::vector<std::shared_ptr<ByteBudget>> write_budgets;
  // Told, in a short text, of each measure the session takes against the remote (at most
  // once per kind of measure). Runs on the session's executor.
  std::function<void(std::string_view)> on_abuse;
};

class YamuxSession;

// One logical stream. Reads return buffered Data in order; write_all waits for send
// credit; close_write sends FIN; reset sends RST.
class YamuxStream final : public ByteStream {
 public:
  struct State;  // shared with the session; defined in yamux.cc

  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<State> state);
  ~YamuxStream() override;
  YamuxStream(const YamuxStream&) = delete;
  YamuxStream& operator=(const YamuxStream&) = delete;

  asio::any_io_executor get_executor() override;
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override;
  asio::awaitable<void> close_write(std::error_code& ec) override;
  void reset() noexcept override;

  std::uint32_t id() const noexcept;

  // From now on the remote is granted credit for at most `more` bytes beyond those the
  // reader has already read (what it was granted before stays its own): the most bytes
  // that the stream will ever hold for the reader, whatever the remote sends. Credit that
  // the limit withholds is never granted; a remote with more to send waits.
  void limit_receive(std::uint64_t more) noexcept;

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<State> state_;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  enum class Role { Client, Server };  // Client: the side that dialled the connection

  static std::shared_ptr<YamuxSession> create(std::unique_ptr<ByteStream> conn, Role role,
                                              YamuxConfig config = {});
  ~YamuxSession();
  YamuxSession(const YamuxSession&) = delete;
  YamuxSession& operator=(const YamuxSession&) = delete;

  // Starts the reader, writer and idle-timer coroutines. Call once.
  void start();

  asio::any_io_executor get_executor() const { return exec_; }

  // Opens an outbound stream (sends SYN). Fails with session_closed or too_many_streams.
  std::unique_ptr<YamuxStream> open_stream(std::error_code& ec);

  // Waits for the next inbound stream; fails with session_closed once the session ends.
  asio::awaitable<std::unique_ptr<YamuxStream>> accept_stream(std::error_code& ec);

  // Ends the session: sends GoAway (normal), flushes what is queued, closes the
  // connection; every stream and waiter fails with session_closed. Idempotent.
  void close();

  // Waits until the session has ended (for any reason) and the connection is released.
  asio::awaitable<void> wait_closed();

  bool is_closed() const noexcept { return closed_; }
  // Why the session ended (session_closed, protocol_error, idle_timeout, or the
  // connection's error); empty while open.
  std::error_code close_reason() const noexcept { return close_reason_; }
  std::size_t stream_count() const noexcept { return streams_.size(); }
  // Bytes of frames queued for the connection (the batch being written included).
  std::size_t queued_bytes() const noexcept { return out_.size() + out_spare_.size(); }
  // Credit granted on remote-opened streams and taken from the inbound budgets.
  std::size_t inbound_reserved() const noexcept { return inbound_reserved_; }

  // Sends a Ping and waits for its answer; returns the round-trip time.
  asio::awaitable<std::chrono::nanoseconds> ping(std::error_code& ec);

 private:
  friend class YamuxStream;
  struct Frame;

  YamuxSession(std::unique_ptr<ByteStream> conn, Role role, YamuxConfig config);

  asio::awaitable<void> reader_loop();
  asio::awaitable<void> writer_loop();
  asio::awaitable<void> idle_loop();
  asio::awaitable<bool> fill(std::size_t n, std::error_code& ec);
  asio::awaitable<bool> handle_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                     std::uint32_t length, std::error_code& ec);
  std::shared_ptr<YamuxStream::State> incoming_stream(std::uint32_t id, std::uint16_t flags, bool& refused);
  void apply_stream_flags(YamuxStream::State& s, std::uint16_t flags);

  void send_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  std::span<const std::uint8_t> payload = {});
  void fail(std::error_code reason, std::optional<std::uint32_t> goaway_code);
  void finish();
  void forget_if_done(YamuxStream::State& s);
  void release_growth(YamuxStream::State& s);
  void on_consumed(YamuxStream::State& s, std::size_t n);
  void note_stream_count();
  bool queue_control(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void release_reservation(YamuxStream::State& s);
  bool take_credit(YamuxStream::State& s, std::uint32_t n);
  void retry_starved();
  void abuse(int kind, std::string_view what);
  asio::awaitable<void> write_out(std::vector<std::uint8_t>& bytes, std::error_code& ec);

  std::unique_ptr<ByteStream> conn_;
  asio::any_io_executor exec_;
  Role role_;
  YamuxConfig cfg_;
  std::uint32_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<YamuxStream::State>> streams_;
  std::deque<std::shared_ptr<YamuxStream::State>> accept_queue_;
  asio::steady_timer accept_wait_;

  // Outbound bytes, whole frames, waiting for the writer.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> out_spare_;
  asio::steady_timer out_wait_;    // wakes the writer
  // Streams whose writers wait for the queue to drain (woken through their write_wait).
  std::vector<std::shared_ptr<YamuxStream::State>> space_waiters_;
  asio::steady_timer write_deadline_;
  asio::steady_timer cut_timer_;  // cuts the connection a while after the session ended
  bool write_timed_out_ = false;
  bool wrote_since_quiet_ = false;  // frames were written since the queue last went quiet
  bool flushing_ = false;

  // Reader's buffer: bytes [rpos_, rend_) are received and not yet parsed.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::size_t last_read_ = 0;  // bytes the last read brought, of the `last_room_` it had
  std::size_t last_room_ = 1;

  asio::steady_timer idle_wait_;
  asio::steady_timer closed_wait_;
  std::uint32_t ping_next_ = 1;
  std::uint32_t ping_waiting_ = 0;
  bool ping_answered_ = false;
  asio::steady_timer ping_wait_;

  bool started_ = false;
  bool closing_ = false;   // close() asked: GoAway queued, writer finishes then closes
  bool closed_ = false;    // no new streams, all streams failed
  bool released_ = false;  // the connection is closed and both loops ended
  int loops_running_ = 0;
  bool remote_goaway_ = false;
  bool goaway_sent_ = false;
  std::size_t growth_ = 0;  // sum over open streams of (their window - cfg_.window)
  std::size_t inbound_reserved_ = 0;
  std::vector<std::uint32_t> starved_;  // streams whose window update waits for budget
  bool budget_wait_armed_ = false;
  std::size_t pongs_refused_ = 0;
  unsigned abuse_told_ = 0;  // bit per kind of measure already reported
  std::error_code close_reason_;
};

}  // namespace narvo::p2p

template <>
struct std::is_error_code_enum<narvo::p2p::YamuxErrc> : std::true_type {};
