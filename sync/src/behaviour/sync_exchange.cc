#include "sync/src/behaviour/sync_exchange.h"

#include "core/src/log.h"
#include "sync/src/p2p/error.h"

namespace narvo::sync {
namespace {

constexpr std::string_view kTarget = "narvo_sync::network";

std::error_code reduce(std::string_view what, const core::IoError& error) {
  NARVO_LOG(Debug, kTarget, "sync {} failed: {}", what, log::escaped(error.message()));
  return exchange_error_code(error);
}

}  // namespace

std::error_code exchange_error_code(const core::IoError& error) {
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

asio::awaitable<vosk::Expected<SyncRequest, std::error_code>> SyncExchange::read_request(std::string_view protocol,
                                                                                         p2p::ByteStream& stream) {
  auto r = co_await codec_.read_request(protocol, stream);
  if (!r) co_return vosk::unexpected(reduce("request read", r.error()));
  co_return std::move(r).value();
}

asio::awaitable<vosk::Expected<SyncResponse, std::error_code>> SyncExchange::read_response(
    std::string_view protocol, p2p::ByteStream& stream) {
  auto r = co_await codec_.read_response(protocol, stream);
  if (!r) co_return vosk::unexpected(reduce("response read", r.error()));
  co_return std::move(r).value();
}

asio::awaitable<std::error_code> SyncExchange::write_request(std::string_view protocol, p2p::ByteStream& stream,
                                                             SyncRequest request) {
  auto r = co_await codec_.write_request(protocol, stream, std::move(request));
  if (!r) co_return reduce("request write", r.error());
  co_return std::error_code{};
}

asio::awaitable<std::error_code> SyncExchange::write_response(std::string_view protocol, p2p::ByteStream& stream,
                                                              SyncResponse response) {
  auto r = co_await codec_.write_response(protocol, stream, std::move(response));
  if (!r) co_return reduce("response write", r.error());
  co_return std::error_code{};
}

}  // namespace narvo::sync
