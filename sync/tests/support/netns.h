// Network tests run only inside a network namespace that the test process makes itself,
// so that no test traffic (TCP, mDNS multicast) ever reaches the host's interfaces.
#pragma once

#include <string>

namespace narvo::testing {

// Moves the calling process into a new, private network namespace whose loopback is up,
// with multicast on and a route for 224.0.0.0/4. Call it before any thread starts: the
// threads started afterwards, and child processes, inherit the namespace.
// Returns an empty string on success, else what failed.
std::string enter_private_network();

}  // namespace narvo::testing
