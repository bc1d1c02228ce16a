#include "sync/src/p2p/request_response.h"

#include <fmt/format.h>

namespace narvo::p2p {

namespace {
std::string io_debug(std::error_code ec) {
  return fmt::format("Io({}: {})", ec.category().name(), ec.message());
}
}  // namespace

std::string OutboundFailure::debug() const {
  switch (kind) {
    case Kind::DialFailure: return "DialFailure";
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::Io: return io_debug(io);
  }
  return "Io";
}

std::string InboundFailure::debug() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::ResponseOmission: return "ResponseOmission";
    case Kind::Io: return io_debug(io);
  }
  return "Io";
}

namespace detail {

ExchangeDeadline::ExchangeDeadline(std::shared_ptr<ByteStream> stream, std::chrono::steady_clock::duration timeout,
                                   std::function<void()> on_expire)
    : timer_(stream->get_executor(), timeout), expired_(std::make_shared<bool>(false)) {
  timer_.async_wait([stream = std::move(stream), expired = expired_, on_expire = std::move(on_expire)](std::error_code ec) {
    if (ec) return;
    *expired = true;
    stream->reset();
    if (on_expire) on_expire();
  });
}

ExchangeDeadline::~ExchangeDeadline() { timer_.cancel(); }

bool is_connection_gone(std::error_code ec) {
  return ec == YamuxErrc::session_closed || ec == YamuxErrc::idle_timeout || ec == YamuxErrc::write_timeout ||
         ec == YamuxErrc::flood || ec == Errc::connection_closed;
}

OutboundFailure outbound_failure_of(std::error_code ec, bool timed_out, bool session_closed) {
  if (timed_out) return {OutboundFailure::Kind::Timeout, {}};
  if (session_closed || is_connection_gone(ec))
    return {OutboundFailure::Kind::ConnectionClosed, {}};
  return {OutboundFailure::Kind::Io, ec};
}

}  // namespace detail
}  // namespace narvo::p2p
