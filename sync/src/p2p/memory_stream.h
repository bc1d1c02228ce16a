// An in-memory pair of connected ByteStreams: what one end writes, the other reads, with
// half-close, reset and a bounded buffer per direction (a writer waits while the buffer
// is full). For tests and fuzzing of the layers above TCP.
//
// Threading: both ends and every operation on them run on the one executor given at
// creation, which must not run handlers concurrently (a strand, or an io_context run by
// one thread). Dropping an end closes it: the other end reads to the end of what was
// written and then sees eof; its writes fail with asio::error::broken_pipe.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "sync/src/p2p/byte_stream.h"

namespace narvo::p2p {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe(asio::any_io_executor executor,
                                                                                     std::size_t capacity = 64 * 1024);

}  // namespace narvo::p2p
