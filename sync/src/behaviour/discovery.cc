/*
 * Creates the mDNS service with no initial addresses and turns a creation failure into a panic
 * that carries the debug form of the I/O error.
 */
#include "sync/src/behaviour/discovery.h"

#include "base/src/panic.h"
#include "core/src/io_error.h"

namespace narvo::behaviour {

p2p::mdns::MdnsService create_mdns_or_panic(asio::any_io_executor executor, const p2p::PeerId& local,
                                           p2p::mdns::MdnsConfig config) {
  auto svc = p2p::mdns::MdnsService::create(std::move(executor), local, {}, std::move(config));
  if (!svc) narvo::panic("mDNS should initialize: {}", core::IoError::from_error_code(svc.error()).debug());
  return std::move(*svc);
}

}  // namespace narvo::behaviour
