/*
 * A pair of in-memory ByteStream ends that share one Shared block holding the executor, the
 * per-direction capacity and two Direction buffers. Each end writes into one Direction and reads
 * from the other. A reader with nothing to read parks on its direction's `readable` timer until a
 * write, a close or a reset cancels it. A writer facing a full buffer parks on `writable` until
 * the reader drains bytes. All state is plain fields with no locking, which relies on every
 * operation running on the single executor.
 */
#include "sync/src/p2p/memory_stream.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

namespace narvo::p2p {
namespace {

// One direction of the pipe. A waiting reader or writer parks on its timer, which the
// other side cancels to wake it.
struct Direction {
  // Both timers are set to never expire, so a wait on them can end only when it is cancelled.
  explicit Direction(const asio::any_io_executor& ex) : readable(ex), writable(ex) {
    readable.expires_at(asio::steady_timer::time_point::max());
    writable.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<std::uint8_t> bytes;
  bool write_closed = false;  // the writer closed its side (or was dropped)
  bool reader_gone = false;   // the reading end was dropped
  // Set by reset() on either end; reads and writes check it on both directions before doing
  // anything else.
  bool reset = false;
  asio::steady_timer readable;
  asio::steady_timer writable;

  // Cancels both timers so that any parked reader or writer runs its loop again and re-checks the
  // flags.
  void wake() {
    readable.cancel();
    writable.cancel();
  }
};

struct Shared {
  explicit Shared(const asio::any_io_executor& ex, std::size_t cap) : executor(ex), capacity(cap), dirs{Direction(ex), Direction(ex)} {}
  asio::any_io_executor executor;
  std::size_t capacity;
  Direction dirs[2];
};

// Re-arms the timer to never expire before each wait. The wait's error code is ignored because a
// wake from the other side also ends as a cancellation. Whether the coroutine itself was cancelled
// is read from its cancellation state: true means "look again", false means give up.
asio::awaitable<bool> park(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken by the other side, or cancelled from outside (then give up).
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

class MemoryStream final : public ByteStream {
 public:
  // Side 0 writes into dirs[0] and reads dirs[1]; side 1 does the reverse, so each end's out_ is
  // the other's in_. The shared_ptr keeps both directions alive while either end exists.
  MemoryStream(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), in_(shared_->dirs[1 - side]), out_(shared_->dirs[side]) {}
  // Marking out_ closed gives the peer eof once it has drained. Marking in_ reader_gone makes the
  // peer's writes fail with broken_pipe. Unread input is discarded, and both timers are woken so
  // nothing stays parked on a dead end.
  ~MemoryStream() override {
    out_.write_closed = true;
    in_.reader_gone = true;
    in_.bytes.clear();
    out_.wake();
    in_.wake();
  }

  asio::any_io_executor get_executor() override { return shared_->executor; }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    for (;;) {
      // A reset takes priority over data still buffered.
      if (in_.reset || out_.reset) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      if (!in_.bytes.empty()) {
        const std::size_t n = std::min(buf.size(), in_.bytes.size());
        std::copy_n(in_.bytes.begin(), n, buf.begin());
        in_.bytes.erase(in_.bytes.begin(), in_.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        // Draining made room, so a writer parked on this direction is woken.
        in_.writable.cancel();
        co_return n;
      }
      // Eof is reported only once the buffer is empty, so everything written before the close is
      // still read.
      if (in_.write_closed) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (!co_await park(in_.readable)) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
    }
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override {
    ec.clear();
    while (!data.empty()) {
      if (in_.reset || out_.reset) {
        ec = asio::error::connection_reset;
        co_return;
      }
      if (out_.write_closed || out_.reader_gone) {
        ec = asio::error::broken_pipe;
        co_return;
      }
      // The min keeps the subtraction from going below zero. Example: capacity 65536 with 65000
      // bytes buffered gives room 536.
      const std::size_t room = shared_->capacity - std::min(shared_->capacity, out_.bytes.size());
      // A large write is queued in pieces: each pass adds what fits, wakes the reader and loops.
      // write_all returns once all bytes are queued, not once they are read.
      if (room > 0) {
        const std::size_t n = std::min(room, data.size());
        out_.bytes.insert(out_.bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        out_.readable.cancel();
        continue;
      }
      if (!co_await park(out_.writable)) {
        ec = asio::error::operation_aborted;
        co_return;
      }
    }
  }

  // After this, writes from this end fail with broken_pipe, and the peer gets eof after draining.
  asio::awaitable<void> close_write(std::error_code& ec) override {
    ec.clear();
    out_.write_closed = true;
    out_.readable.cancel();
    co_return;
  }

  // Flags both directions, so the next operation on either end returns connection_reset; buffered
  // bytes are dropped.
  void reset() noexcept override {
    in_.reset = out_.reset = true;
    in_.bytes.clear();
    out_.bytes.clear();
    in_.wake();
    out_.wake();
  }

 private:
  std::shared_ptr<Shared> shared_;
  Direction& in_;
  Direction& out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe(asio::any_io_executor executor,
                                                                                     std::size_t capacity) {
  // With a capacity of 0, room would always be 0 and every write would park forever, so the
  // capacity is raised to at least 1.
  auto shared = std::make_shared<Shared>(executor, std::max<std::size_t>(capacity, 1));
  return {std::make_unique<MemoryStream>(shared, 0), std::make_unique<MemoryStream>(shared, 1)};
}

}  // namespace narvo::p2p
