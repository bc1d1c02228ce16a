// Discovery between our mDNS service and an independent JavaScript libp2p peer
// (tests/interop/mdns_peer.mjs with @libp2p/mdns), both inside this test's private
// network namespace: each must find the other with its peer id and its TCP address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/src/mdns/service.h"
#include "sync/tests/support/child_process.h"

extern char** environ;

namespace narvo::p2p::mdns {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kInteropDir = std::filesystem::path(NARVO_SOURCE_DIR) / "sync" / "tests" / "interop";

using narvo::testing::ChildProcess;
using narvo::testing::words;

TEST(MdnsInterop, DiscoversAndIsDiscoveredByAJavaScriptPeer) {
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules" / "@libp2p" / "mdns"))
      << "run `npm ci` in " << kInteropDir << " first";

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  const PeerId local = PeerId::from_public_key(Keypair::generate().public_key());
  MdnsConfig cfg;
  cfg.ttl = 10s;
  cfg.query_interval = 500ms;
  auto svc = MdnsService::create(io.get_executor(), local, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}, cfg);
  ASSERT_TRUE(svc) << svc.error().message();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<MdnsEvent> events;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto ev = co_await svc->next_event()) {
          std::lock_guard lock(mu);
          events.push_back(std::move(*ev));
          cv.notify_all();
        }
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      },
      asio::detached);
  // Declared after everything the coroutine above uses, so the thread ends first.
  struct Runner {
    asio::io_context& io;
    asio::executor_work_guard<asio::io_context::executor_type>& guard;
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
      guard.reset();
      io.stop();
      thread.join();
    }
  } runner{io, guard};

  {
    // The script resolves its packages from its own directory, whatever the working one.
    // It lives long enough for a slow start; the test ends it when done.
    ChildProcess js({"node", (kInteropDir / "mdns_peer.mjs").string(), "300", "500"});
    ASSERT_TRUE(js.started());
    auto self_line = js.wait_line([](const std::string& l) { return l.rfind("self ", 0) == 0; });
    ASSERT_TRUE(self_line) << js.all_output();
    auto js_peer = PeerId::parse(words(*self_line).at(1));
    ASSERT_TRUE(js_peer) << *self_line;
    auto addr_line = js.wait_line([](const std::string& l) { return l.rfind("addr ", 0) == 0; });
    ASSERT_TRUE(addr_line) << js.all_output();
    auto js_addr = Multiaddr::parse(words(*addr_line).at(1));
    ASSERT_TRUE(js_addr) << *addr_line;

    // JS finds us, with the address we announce.
    const std::string ours = "discovered " + local.to_string() + " ";
    auto found = js.wait_line([&](const std::string& l) { return l.rfind(ours, 0) == 0; });
    ASSERT_TRUE(found) << js.all_output();
    const auto found_words = words(*found);
    EXPECT_NE(std::find(found_words.begin(), found_words.end(), "/ip4/127.0.0.1/tcp/4001"), found_words.end())
        << *found;

    // We find JS, with its TCP address.
    std::optional<MdnsEvent> seen;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, narvo::test::kPatience, [&] {
        for (const auto& e : events) {
          if (e.kind == MdnsEvent::Kind::Discovered && e.peer_id == *js_peer) {
            seen = e;
            return true;
          }
        }
        return false;
      });
    }
    ASSERT_TRUE(seen) << js.all_output();
    const Multiaddr tcp_addr = js_addr->without_peer_id();
    EXPECT_NE(std::find(seen->addresses.begin(), seen->addresses.end(), tcp_addr), seen->addresses.end())
        << tcp_addr.to_string();
  }

  svc->stop();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, narvo::test::kPatience, [&] { return ended; }));
  }
}

}  // namespace
}  // namespace narvo::p2p::mdns
