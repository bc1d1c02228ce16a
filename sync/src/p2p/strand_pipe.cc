/*
 * Implements the in-memory pipe: two MemoryEnd objects share one Shared block holding two byte
 * queues, and each end writes one queue and reads the other under the shared mutex. A read that
 * finds nothing, or a write that finds no room, arms its own end's timer to never expire and waits
 * on it. The other end cancels that timer by posting to this end's strand after it changes the
 * queue. reset, which the destructor also calls, marks both directions broken and wakes every
 * waiter, so each later read, write or close_write on either end fails with connection_reset.
 */
#include "sync/src/p2p/strand_pipe.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace narvo::p2p {

namespace {

// One direction of the pipe. Guarded by Shared::mu.
struct Direction {
  // Unread bytes in arrival order; write_all keeps their count at or below Shared::capacity.
  std::deque<std::uint8_t> bytes;
  bool write_closed = false;  // the writer half-closed: eof after the bytes
  bool broken = false;        // either end reset: both directions fail
};

struct Shared {
  std::mutex mu;
  Direction dir[2];  // dir[i]: written by end i, read by end 1-i
  std::size_t capacity;
};

class MemoryEnd;

struct EndTimers {
  // Both timers are built on the end's own strand, so their wait handlers run there.
  explicit EndTimers(const asio::any_io_executor& ex) : strand(ex), read_wait(strand), write_wait(strand) {}
  asio::any_io_executor strand;
  asio::steady_timer read_wait;
  asio::steady_timer write_wait;
};

class MemoryEnd final : public ByteStream {
 public:
  // side is 0 or 1: it picks dir[side] to write and dir[1 - side] to read.
  MemoryEnd(std::shared_ptr<Shared> shared, int side, std::shared_ptr<EndTimers> self)
      : shared_(std::move(shared)), side_(side), me_(std::move(self)) {}
  ~MemoryEnd() override { reset(); }

  // Held weakly: once the other end's timers are gone, wake_peer does nothing.
  void set_peer(std::weak_ptr<EndTimers> peer) { peer_ = std::move(peer); }

  asio::any_io_executor get_executor() override { return me_->strand; }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    for (;;) {
      {
        std::lock_guard lk(shared_->mu);
        Direction& d = shared_->dir[1 - side_];
        // reset sets both flags together, so checking dir[0] covers both directions.
        if (shared_->dir[0].broken) {
          ec = asio::error::connection_reset;
          co_return 0;
        }
        // Buffered bytes are served before the eof check, so data written before close_write still
        // reaches the reader.
        if (!d.bytes.empty()) {
          const std::size_t n = std::min(buf.size(), d.bytes.size());
          std::copy_n(d.bytes.begin(), n, buf.begin());
          d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
          // Reading made room in the direction the peer writes, so a peer writer waiting for room
          // is woken.
          wake_peer(false);
          co_return n;
        }
        if (d.write_closed) {
          ec = asio::error::eof;
          co_return 0;
        }
        // The timer is armed while the lock is held. A wake-up that the peer posts after this
        // point runs on this end's strand, so when the coroutine runs there the cancel reaches the
        // wait started below.
        me_->read_wait.expires_at(asio::steady_timer::time_point::max());
      }
      std::error_code wec;
      // The wait's outcome is ignored: a cancel or any other completion just loops back to recheck
      // the queue under the lock.
      co_await me_->read_wait.async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override {
    ec.clear();
    while (!data.empty()) {
      {
        std::lock_guard lk(shared_->mu);
        Direction& d = shared_->dir[side_];
        if (shared_->dir[0].broken) {
          ec = asio::error::connection_reset;
          co_return;
        }
        if (d.write_closed) {
          ec = asio::error::broken_pipe;
          co_return;
        }
        // For example, with capacity 4 and 3 bytes unread, room is 1; the guard keeps the
        // subtraction from wrapping.
        const std::size_t room = shared_->capacity > d.bytes.size() ? shared_->capacity - d.bytes.size() : 0;
        if (room > 0) {
          const std::size_t n = std::min(room, data.size());
          d.bytes.insert(d.bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          data = data.subspan(n);
          wake_peer(true);
          // Goes on with the rest of data; a full queue parks the writer on write_wait until the
          // reader drains it.
          continue;
        }
        me_->write_wait.expires_at(asio::steady_timer::time_point::max());
      }
      std::error_code wec;
      co_await me_->write_wait.async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
  }

  asio::awaitable<void> close_write(std::error_code& ec) override {
    ec.clear();
    std::lock_guard lk(shared_->mu);
    if (shared_->dir[0].broken) {
      ec = asio::error::connection_reset;
      co_return;
    }
    // The reader sees eof only after it has drained every byte already queued.
    shared_->dir[side_].write_closed = true;
    wake_peer(true);
  }

  void reset() noexcept override {
    std::lock_guard lk(shared_->mu);
    // A second reset, from either end or from the destructor, does nothing.
    if (shared_->dir[0].broken) return;
    shared_->dir[0].broken = true;
    shared_->dir[1].broken = true;
    wake_peer(true);
    wake_peer(false);
    auto me = me_;
    // This end's own timers are cancelled as well, so its waiting read or write rechecks and sees
    // the reset.
    asio::post(me->strand, [me] {
      me->read_wait.cancel();
      me->write_wait.cancel();
    });
  }

 private:
  // Called with the mutex held: a reader of our bytes, or a writer waiting for room in the
  // direction we read, may be waiting on the other end's strand.
  void wake_peer(bool reader) {
    auto peer = peer_.lock();
    if (!peer) return;
    asio::post(peer->strand, [peer, reader] {
      if (reader)
        peer->read_wait.cancel();
      else
        peer->write_wait.cancel();
    });
  }

  std::shared_ptr<Shared> shared_;
  int side_;
  std::shared_ptr<EndTimers> me_;
  std::weak_ptr<EndTimers> peer_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_strand_pipe(
    const asio::any_io_executor& ex, std::size_t capacity) {
  auto shared = std::make_shared<Shared>();
  // A capacity of 0 becomes 1: otherwise room would always be 0 and every write would wait
  // forever.
  shared->capacity = std::max<std::size_t>(capacity, 1);
  auto ta = std::make_shared<EndTimers>(asio::make_strand(ex));
  auto tb = std::make_shared<EndTimers>(asio::make_strand(ex));
  auto a = std::make_unique<MemoryEnd>(shared, 0, ta);
  auto b = std::make_unique<MemoryEnd>(shared, 1, tb);
  a->set_peer(tb);
  b->set_peer(ta);
  return {std::move(a), std::move(b)};
}

}  // namespace narvo::p2p
