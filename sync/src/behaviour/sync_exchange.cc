/*
 * Adapts SyncCodec to the request-response behaviour. Each read or write wraps the stream in an
 * ErrorWatch, runs the codec through that wrapper, and on failure logs the codec's text and
 * reduces it to one std::error_code. An error that the stream itself reported wins over the code
 * derived from the codec's IoError, so a reset or closed stream is reported with the stream's own
 * code.
 */
#include "sync/src/behaviour/sync_exchange.h"

#include <asio/error.hpp>

#include "core/src/log.h"
#include "sync/src/p2p/error.h"

namespace narvo::sync {
namespace {

constexpr std::string_view kTarget = "narvo_sync::network";
// A HandshakeOk or HandshakeRejected: this node's own id and name, or a fixed reason.
constexpr std::size_t kHandshakeAnswerBound = 4096;

// Logs before reducing, since only a code leaves this function. The stream's recorded error is
// returned if there is one; otherwise the IoError is mapped by exchange_error_code.
std::error_code reduce(std::string_view what, const core::IoError& error, std::error_code stream_error) {
  NARVO_LOG(Debug, kTarget, "sync {} failed: {}", what, log::escaped(error.message()));
  if (stream_error) return stream_error;
  return exchange_error_code(error);
}

// Passes every operation to the stream below and keeps the first error it reported (the
// end of the stream is no error).
class ErrorWatch final : public p2p::ByteStream {
 public:
  // Holds only a reference to the stream; each exchange method builds one on its own frame, so it
  // lives just for that call.
  explicit ErrorWatch(p2p::ByteStream& inner) : inner_(inner) {}
  std::error_code error() const { return error_; }

  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override {
    const std::size_t n = co_await inner_.read_some(buf, ec);
    note(ec);
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override {
    co_await inner_.write_all(data, ec);
    note(ec);
  }
  asio::awaitable<void> close_write(std::error_code& ec) override {
    co_await inner_.close_write(ec);
    note(ec);
  }
  void reset() noexcept override { inner_.reset(); }

 private:
  // Keeps the first non-eof error only, so later failures that follow from it do not overwrite it.
  // eof is skipped because the peer closing its side is a normal end, not a stream failure.
  void note(const std::error_code& ec) {
    if (ec && ec != asio::error::eof && !error_) error_ = ec;
  }
  p2p::ByteStream& inner_;
  std::error_code error_;
};

}  // namespace

std::error_code exchange_error_code(const core::IoError& error) {
  // An operating system errno takes precedence over the kind and keeps its value in
  // system_category; only errors without one are mapped by kind.
  if (auto os = error.raw_os_error()) return std::error_code(*os, std::system_category());
  switch (error.kind()) {
    case core::IoErrorKind::InvalidData:
    case core::IoErrorKind::InvalidInput:
      return p2p::make_error_code(p2p::Errc::invalid_input);
    case core::IoErrorKind::UnexpectedEof:
    case core::IoErrorKind::ConnectionReset:
    case core::IoErrorKind::ConnectionAborted:
    case core::IoErrorKind::BrokenPipe:
    case core::IoErrorKind::NotConnected:
      return p2p::make_error_code(p2p::Errc::connection_closed);
    case core::IoErrorKind::TimedOut:
      return p2p::make_error_code(p2p::Errc::timeout);
    default:
      return p2p::make_error_code(p2p::Errc::protocol_violation);
  }
}

asio::awaitable<Expected<SyncRequest, std::error_code>> SyncExchange::read_request(std::string_view protocol,
                                                                                         p2p::ByteStream& stream) {
  ErrorWatch watched(stream);
  auto r = co_await codec_.read_request(protocol, watched);
  if (!r) co_return unexpected(reduce("request read", r.error(), watched.error()));
  co_return std::move(r).value();
}

asio::awaitable<Expected<SyncResponse, std::error_code>> SyncExchange::read_response(
    std::string_view protocol, p2p::ByteStream& stream) {
  ErrorWatch watched(stream);
  auto r = co_await codec_.read_response(protocol, watched);
  if (!r) co_return unexpected(reduce("response read", r.error(), watched.error()));
  co_return std::move(r).value();
}

asio::awaitable<std::error_code> SyncExchange::write_request(std::string_view protocol, p2p::ByteStream& stream,
                                                             SyncRequest request) {
  ErrorWatch watched(stream);
  auto r = co_await codec_.write_request(protocol, watched, std::move(request));
  if (!r) co_return reduce("request write", r.error(), watched.error());
  co_return std::error_code{};
}

std::size_t SyncExchange::answer_bound(const SyncRequest& request) {
  // Handshake answers are capped at kHandshakeAnswerBound (4096 bytes); every other request
  // variant may be answered with up to MAX_MESSAGE_SIZE.
  return std::holds_alternative<SyncRequest::Handshake>(request.value) ? kHandshakeAnswerBound : MAX_MESSAGE_SIZE;
}

asio::awaitable<std::error_code> SyncExchange::write_response(std::string_view protocol, p2p::ByteStream& stream,
                                                              SyncAnswer answer) {
  ErrorWatch watched(stream);
  auto r = co_await codec_.write_answer(protocol, watched, std::move(answer));
  if (!r) co_return reduce("response write", r.error(), watched.error());
  co_return std::error_code{};
}

}  // namespace narvo::sync
