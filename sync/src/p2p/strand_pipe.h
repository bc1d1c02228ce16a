// An in-process ByteStream pair whose two ends live on two strands: what one end writes,
// the other reads. It stands in for a
// connection where the layers above are exercised without sockets (tests, the fuzzer,
// benchmarks of the multiplexer alone).
//
// Each end has its own strand, made from the executor given at creation, so the two ends
// may be driven from different threads. The shared buffers are guarded by one mutex;
// wake-ups are posted to the waiting end's strand. A direction holds at most `capacity`
// unread bytes: a writer waits until the reader makes room, as a socket would.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "sync/src/p2p/byte_stream.h"

namespace narvo::p2p {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_strand_pipe(
    const asio::any_io_executor& ex, std::size_t capacity = 1024 * 1024);

}  // namespace narvo::p2p
