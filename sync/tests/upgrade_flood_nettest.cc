// A node under a flood of connections that never finish their upgrade, from one address
// (127.0.0.2, a second loopback address of the test's private network namespace): some
// stay silent, some stop after the multistream header, some after the first Noise
// message, and each one the node closes is opened again at once. Meanwhile an honest
// peer from 127.0.0.1 connects every 200 ms with a fresh connection, and every one of its
// attempts is upgraded and answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "sync/tests/support/swarm_node.h"

namespace narvo::p2p {
namespace {

using namespace test_support;

// How a flooding connection stalls its upgrade.
enum class Stall { Silent, AfterMultistreamHeader, AfterNoiseMessage1 };

std::vector<std::uint8_t> opening_of(Stall how) {
  std::vector<std::uint8_t> out;
  if (how == Stall::Silent) return out;
  const auto message = [&](std::string_view m) {  // short names: one varint byte
    out.push_back(static_cast<std::uint8_t>(m.size()));
    out.insert(out.end(), m.begin(), m.end());
  };
  message("/multistream/1.0.0\n");
  if (how == Stall::AfterMultistreamHeader) return out;
  message("/noise\n");
  // Noise XX message 1: the initiator's ephemeral key alone, after its 2-byte length.
  out.push_back(0);
  out.push_back(32);
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return out;
}

// Keeps `count` connections from 127.0.0.2 to the node open and stalled, opening a new
// one for each that the node closes (at most `per_turn` a turn, so a sanitizer build
// keeps up), until stopped. Plain sockets: nothing of the node's stack is used.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t count, std::size_t per_turn)
      : port_(port), count_(count), per_turn_(per_turn), thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t opened() const { return opened_; }
  std::size_t closed_by_node() const { return closed_; }
  std::size_t open_now() const { return open_now_; }

 private:
  int open_one(Stall how) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(0x7f000001);
    timeval limit{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    const auto bytes = opening_of(how);
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      return -1;
    }
    ++opened_;
    return fd;
  }

  void run() {
    std::size_t next = 0;
    while (!stop_) {
      for (std::size_t n = 0; n < per_turn_ && fds_.size() < count_ && !stop_; ++n) {
        const int fd = open_one(static_cast<Stall>(next++ % 3));
        if (fd >= 0) fds_.push_back(fd);
      }
      open_now_ = fds_.size();
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 20);
      std::vector<int> kept;
      for (const auto& q : p) {
        bool gone = (q.revents & (POLLERR | POLLHUP)) != 0;
        if (!gone && (q.revents & POLLIN)) {
          std::uint8_t buf[4096];
          const ssize_t n = ::recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);  // the node's answers are dropped
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) {
          ::close(q.fd);
          ++closed_;
        } else {
          kept.push_back(q.fd);
        }
      }
      fds_.swap(kept);
    }
  }

  const std::uint16_t port_;
  const std::size_t count_;
  const std::size_t per_turn_;
  std::vector<int> fds_;  // the flood thread's own
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0}, closed_{0}, open_now_{0};
  std::thread thread_;
};

TEST(UpgradeFlood, StalledUpgradesFromOneAddressLockNoOtherPeerOut) {
  Runtime rt;
  Node node(rt.io);  // the default bounds: 128 upgrades at once, 10 s to finish each
  const Multiaddr addr = node.listen("/ip4/127.0.0.1/tcp/47321");
  {
    // Several hundred stalled upgrades, far more than the node upgrades at once.
    Flood flood(47321, 400, 40);
    ASSERT_TRUE(eventually([&] { return flood.open_now() >= 300; })) << flood.open_now();
    int served = 0, attempts = 0;
    for (; attempts < 15; ++attempts) {
      const auto started = std::chrono::steady_clock::now();
      {
        // A fresh identity and swarm each time: a new connection from 127.0.0.1.
        Node honest(rt.io);
        honest.swarm->add_address(node.id(), addr);
        const RequestId id = honest.swarm->send_request(node.id(), Bytes{1, 2, 3});
        const bool answered = eventually([&] { return response_for(honest, id) || failure_for(honest, id); });
        if (answered && response_for(honest, id) == Bytes{3, 2, 1}) {
          ++served;
        } else if (auto f = failure_for(honest, id)) {
          ADD_FAILURE() << "attempt " << attempts << " failed: " << f->debug();
        }
      }
      std::this_thread::sleep_until(started + 200ms);
    }
    EXPECT_EQ(served, attempts);
    // The flood was on all along: the node closed stalled upgrades to make room, and the
    // flood opened new ones.
    EXPECT_GT(flood.closed_by_node(), 0u);
    EXPECT_GT(flood.opened(), 400u);
  }
}

}  // namespace
}  // namespace narvo::p2p
