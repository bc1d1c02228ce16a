#include "sync/src/behaviour/discovery.h"

#include <asio/error.hpp>

#include "core/src/io_error.h"
#include "engine/src/panic.h"

namespace narvo::behaviour {

namespace {

// The socket layer reports operating-system errors in its own category; they are shown as
// the operating system's errors they are.
core::IoError io_error_of(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return core::IoError::from_os(ec.value());
  return core::IoError::from_error_code(ec);
}

}  // namespace

p2p::mdns::MdnsService create_mdns_or_panic(asio::any_io_executor executor, const p2p::PeerId& local,
                                           p2p::mdns::MdnsConfig config) {
  auto svc = p2p::mdns::MdnsService::create(std::move(executor), local, {}, std::move(config));
  if (!svc) vosk::panic("mDNS should initialize: {}", io_error_of(svc.error()).debug());
  return std::move(*svc);
}

}  // namespace narvo::behaviour
