// ShutdownSignal: the daemon's wait for SIGINT (an interrupt, as Ctrl+C sends it) or
// SIGTERM.
//
// Each of the two signals gets the process's listener when the first ShutdownSignal is
// made: its handler is installed then and stays in place until the process ends. From then
// on neither signal takes its default effect (ending the process), whether or not anything
// waits for it: one that arrives while no wait runs, during the shutdown that a first
// signal began for example, is dropped. The handler only writes the signal's number to a
// pipe of the process (non-blocking; when the pipe is full the write is dropped, its reader
// is awake then anyway) and restores errno; it is installed with SA_RESTART, so the calls
// that other threads are in are resumed, not failed with EINTR.
//
// A ShutdownSignal listens from its construction: wait() completes with the number of the
// first of the two signals delivered after that, or with 0 once cancel() was called
// (before or during the wait). Signals delivered before it was made do not count.
//
// Installing fails only when the operating system refuses the pipe or the handler. That is
// a panic on the calling thread: "Failed to install Ctrl+C handler: " or "Failed to
// install SIGTERM handler: ", followed by the Debug form of the I/O error; the process
// aborts with nothing cleaned up.
//
// Threading: one ShutdownSignal exists at a time in the process (they share the pipe); it
// is used on the coroutine that made it, on that coroutine's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace narvo::node {

class ShutdownSignal {
 public:
  explicit ShutdownSignal(asio::any_io_executor executor);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // SIGINT or SIGTERM, whichever came first; 0 when cancelled.
  asio::awaitable<int> wait();

  // Ends a wait that runs with 0, and makes every later wait end so at once.
  void cancel();

 private:
  // The pipe's read end; released, not closed, when this goes (the pipe is the process's).
  asio::posix::stream_descriptor pipe_;
  bool cancelled_ = false;
};

}  // namespace narvo::node
