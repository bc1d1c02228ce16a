/*
 * Moves the process into a fresh network namespace, then brings its loopback up with multicast and
 * routes the multicast range over it, returning the first failed step as text.
 */
#include "netns.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace narvo::testing {

std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET) failed (root is needed): ") + std::strerror(errno);
  }
  if (std::system("ip link set lo up multicast on") != 0) return "ip link set lo up multicast on failed";
  if (std::system("ip route add 224.0.0.0/4 dev lo") != 0) return "ip route add 224.0.0.0/4 dev lo failed";
  return {};
}

}  // namespace narvo::testing
