// The node's resident memory under hostile peers that follow the protocol, beside the
// budgets that bound it.
//
// A node (one swarm over TCP, Noise and Yamux answering every request with 32 MiB, and
// a request "ask:N" by asking its peer N requests of its own) runs in a child process;
// this process plays one hostile peer at a time against it, built from our own stack's
// pieces:
//   ping-flood     pings without end, never reading a pong
//   unread-answers 100 requests for 32 MiB answers, never reading them
//   100x63MiB      100 streams, each sending 63 MiB of one request
//   4-connections  four connections of one peer id, each as 100x63MiB
//   2x100x64MiB    two connections of one peer id (as many as it may have), each with
//                  100 streams sending the largest request there is (64 MiB) without
//                  ever ending it, reading nothing: its peak above the idle node is held
//                  to the 128 MiB of memory one peer id may make the node hold
//   huge-answers   has the node ask it 20 requests and answers each with 80 MiB, more
//                  than the node reads of one answer, as fast as the node lets it
//   other-only     no hostile peer: only the other peer's request (below), so that its
//                  answer's cost can be told apart from what a hostile peer makes the
//                  node hold
// Each round measures the idle node first (the baseline), then every load in turn: its
// peak resident memory while the peer is connected, whether another peer is still
// served meanwhile, and the resident memory one request timeout after the peer left.
// Prints the median and range over the rounds.
//
// Run it inside a private network namespace: bench/run-hostile-peer-bench.sh.
// Arguments: [rounds (5)] [request timeout in seconds (5)].
#include <signal.h>
#ifdef NARVO_BENCH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "sync/src/p2p/bytes_codec.h"
#include "sync/src/p2p/multistream.h"
#include "sync/src/p2p/swarm.h"
#include "sync/tests/support/hostile_peer.h"

using namespace narvo::p2p;
using narvo::p2p::test_support::HostilePeer;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using BenchSwarm = Swarm<BytesCodec>;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kAnswer = 32 * kMiB;
constexpr const char* kListen = "/ip4/127.0.0.1/tcp/47301";
const std::string kProtocol = "/narvo/sync/1.0.0";
constexpr const char* kAsk = "ask:";
constexpr std::size_t kHugeAnswer = 80 * kMiB;
constexpr std::size_t kMaxMessage = 64 * kMiB;  // the largest request a node reads
constexpr int kHugeAsked = 20;

struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// ---- the node (child process)

[[noreturn]] void run_node(const Keypair& kp, std::chrono::seconds request_timeout, int ready_fd) {
  Pool pool(4);
  SwarmConfig cfg;
  cfg.request_timeout = request_timeout;
  auto swarm = BenchSwarm::create(pool.io.get_executor(), PeerId::from_public_key(kp.public_key()),
                                  noise_transport(kp, 10s), BytesCodec{}, cfg);
  if (!swarm->listen(*Multiaddr::parse(kListen))) std::_Exit(2);
  asio::co_spawn(
      pool.io,
      [swarm]() -> asio::awaitable<void> {
        while (auto ev = co_await swarm->next_event()) {
          auto* r = std::get_if<BenchSwarm::Events::InboundRequest>(&*ev);
          if (!r) continue;
          const std::string text(r->request.begin(), r->request.end());
          if (text.rfind(kAsk, 0) != 0) {
            swarm->send_response(std::move(r->channel), Bytes(kAnswer, 0x61));
            continue;
          }
          const int n = std::atoi(text.c_str() + std::strlen(kAsk));
          for (int i = 0; i < n; ++i) swarm->send_request(r->peer, Bytes{'x'});
          swarm->send_response(std::move(r->channel), Bytes{'o', 'k'});
        }
      },
      asio::detached);
  const char ok = 1;
  if (::write(ready_fd, &ok, 1) != 1) std::_Exit(3);
  for (;;) ::pause();
}

// ---- measuring the node from outside

std::size_t rss_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), t_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), rss_of(pid_));
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~PeakSampler() {
    stop_ = true;
    t_.join();
  }
  std::size_t peak() const { return peak_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread t_;
};

// ---- the loads (this process)

void ping_flood(HostilePeer& bad) {
  Bytes batch;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    auto f = HostilePeer::frame(HostilePeer::kPing, HostilePeer::kSyn, 0, i);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && bad.send(batch, 3s)) {
  }
}

void unread_answers(HostilePeer& bad, std::chrono::seconds request_timeout) {
  Bytes frames;
  const std::uint8_t request[] = {'x'};
  for (std::uint32_t i = 0; i < 100; ++i) {
    auto f = HostilePeer::request_frames(2 * i + 1, kProtocol, request);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  bad.send(frames);
  std::this_thread::sleep_for(request_timeout + 1s);
}

void big_streams(std::vector<HostilePeer*> conns, std::chrono::seconds request_timeout, std::size_t size = 63 * kMiB) {
  const auto big = std::make_shared<const Bytes>(size, ' ');
  auto ended = std::make_shared<std::atomic<int>>(0);
  int started = 0;
  for (auto* c : conns) {
    auto session = c->mux();
    if (!session) continue;
    for (int i = 0; i < 100; ++i, ++started)
      asio::co_spawn(
          c->executor(),
          [session, ended, big]() -> asio::awaitable<void> {
            std::error_code ec;
            std::shared_ptr<ByteStream> st(session->open_stream(ec));
            if (st) {
              const std::string protos[1] = {kProtocol};
              if (co_await multistream::select_outbound(*st, protos)) co_await st->write_all(*big, ec);
            }
            ++*ended;
          },
          asio::detached);
  }
  const auto end = std::chrono::steady_clock::now() + request_timeout + 10s;
  while (*ended < started && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

void huge_answers(HostilePeer& bad, std::chrono::seconds request_timeout) {
  auto stats = bad.answer(kProtocol, kHugeAnswer, kMiB, 0ms);
  auto session = bad.mux();
  if (!session) return;
  // "ask:N" on a stream of its own: the node then asks N requests over this connection.
  asio::co_spawn(
      bad.executor(),
      [session]() -> asio::awaitable<void> {
        std::error_code ec;
        std::shared_ptr<ByteStream> st(session->open_stream(ec));
        if (!st) co_return;
        const std::string protos[1] = {kProtocol};
        if (!co_await multistream::select_outbound(*st, protos)) co_return;
        const std::string ask = kAsk + std::to_string(kHugeAsked);
        co_await st->write_all(std::span(reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size()), ec);
        if (!ec) co_await st->close_write(ec);
        std::uint8_t buf[16];
        while (!ec) co_await st->read_some(buf, ec);
      },
      asio::detached);
  std::this_thread::sleep_for(request_timeout + 1s);
  std::printf("  (huge-answers: %zu of %d requests taken, %.1f MiB of answers let in)\n", stats->requests.load(),
              kHugeAsked, static_cast<double>(stats->sent.load()) / static_cast<double>(kMiB));
}

struct Figures {
  std::vector<double> idle, peak, after;
  int served = 0, rounds = 0;
};

double mib(std::size_t b) { return static_cast<double>(b) / static_cast<double>(kMiB); }

void print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-14s median %7.1f MiB  range %7.1f .. %7.1f MiB\n", name, v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto request_timeout = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  const Keypair node_kp = Keypair::generate();
  const PeerId node_id = PeerId::from_public_key(node_kp.public_key());
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
#ifdef NARVO_BENCH_JEMALLOC
    // A forked child has no allocator thread of its own: started again here, the node
    // gives freed pages back on time, as the daemon does.
    bool on = true;
    if (mallctl("background_thread", nullptr, nullptr, &on, sizeof on) != 0) {
      std::fprintf(stderr, "the node's allocator thread did not start\n");
    }
#endif
    run_node(node_kp, request_timeout, fds[1]);
  }
  ::close(fds[1]);
  char ok = 0;
  if (::read(fds[0], &ok, 1) != 1) {
    std::fprintf(stderr, "the node did not start\n");
    return 1;
  }
  const Multiaddr addr = Multiaddr::parse(kListen)->with(Multiaddr::p2p(node_id));

  int status = 0;
  {
    Pool pool(4);
    // Another peer, asking the node once during each load.
    const Keypair other_kp = Keypair::generate();
    auto other = BenchSwarm::create(pool.io.get_executor(), PeerId::from_public_key(other_kp.public_key()),
                                    noise_transport(other_kp, 10s), BytesCodec{}, SwarmConfig{});
    auto answers = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(
        pool.io,
        [other, answers]() -> asio::awaitable<void> {
          while (auto ev = co_await other->next_event())
            if (auto* r = std::get_if<BenchSwarm::Events::ResponseReceived>(&*ev)) {
              if (r->response.size() == kAnswer) ++*answers;
            } else if (auto* f = std::get_if<BenchSwarm::Events::RequestFailed>(&*ev)) {
              std::printf("  (the other peer's request failed: %s)\n", f->failure.debug().c_str());
            }
        },
        asio::detached);
    other->add_address(node_id, addr);
    // Warm-up: the other peer's connection is part of the idle node.
    other->send_request(node_id, Bytes{1});
    for (int i = 0; i < 500 && *answers == 0; ++i) std::this_thread::sleep_for(10ms);

    using Load = std::function<void(std::vector<std::unique_ptr<HostilePeer>>&)>;
    const std::vector<std::pair<std::string, std::pair<int, Load>>> loads = {
        {"other-only", {0, [](auto&) { std::this_thread::sleep_for(3s); }}},
        {"ping-flood", {1, [](auto& c) { ping_flood(*c[0]); }}},
        {"unread-answers", {1, [&](auto& c) { unread_answers(*c[0], request_timeout); }}},
        {"100x63MiB", {1, [&](auto& c) { big_streams({c[0].get()}, request_timeout); }}},
        {"4-connections",
         {4, [&](auto& c) {
            std::vector<HostilePeer*> v;
            for (auto& p : c) v.push_back(p.get());
            big_streams(v, request_timeout);
          }}},
        {"2x100x64MiB",
         {2, [&](auto& c) { big_streams({c[0].get(), c[1].get()}, request_timeout, kMaxMessage); }}},
        {"huge-answers", {1, [&](auto& c) { huge_answers(*c[0], request_timeout); }}},
    };
    std::map<std::string, Figures> figures;
    std::printf("hostile peers against one node: %d rounds, request timeout %lld s, answers of %zu MiB\n", rounds,
                static_cast<long long>(request_timeout.count()), kAnswer / kMiB);
    std::printf("memory for reading what peers send: %zu MiB per peer id, %zu MiB per process\n",
                kPeerInboundMemory / kMiB, kProcessInboundMemory / kMiB);
    std::printf("budgets: inbound %zu MiB per peer, %zu MiB per process; held for writing %zu MiB per peer, %zu MiB "
                "per process; %zu answers in progress per connection; %zu connections per peer; responses read "
                "up to %zu MiB\n",
                kPeerInboundBudget / kMiB, kProcessInboundBudget / kMiB, kPeerWriteBudget / kMiB,
                kProcessWriteBudget / kMiB, kMaxPendingAnswers, kMaxConnectionsPerPeer, kMaxResponseSize / kMiB);
    for (int r = 0; r < rounds; ++r) {
      for (const auto& [name, load] : loads) {
        auto& fig = figures[name];
        std::this_thread::sleep_for(500ms);
        fig.idle.push_back(mib(rss_of(child)));  // the baseline, just before the load
        std::size_t peak = 0;
        {
          PeakSampler sampler(child);
          const Keypair bad_kp = Keypair::generate();
          std::vector<std::unique_ptr<HostilePeer>> conns;
          for (int i = 0; i < load.first; ++i) conns.push_back(HostilePeer::connect(pool.io, addr, bad_kp));
          const int before = *answers;
          std::thread ask([&] {
            std::this_thread::sleep_for(1s);
            other->send_request(node_id, Bytes{1});
          });
          load.second(conns);
          ask.join();
          const auto until = std::chrono::steady_clock::now() + request_timeout;
          while (*answers == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
          fig.served += *answers > before;
          conns.clear();  // the hostile peer leaves
          peak = sampler.peak();
        }
        std::this_thread::sleep_for(request_timeout);
        fig.peak.push_back(mib(peak));
        fig.after.push_back(mib(rss_of(child)));
        ++fig.rounds;
        std::printf("round %d %-14s idle %7.1f  peak %7.1f  after %7.1f MiB\n", r + 1, name.c_str(), fig.idle.back(),
                    fig.peak.back(), fig.after.back());
        std::fflush(stdout);
      }
    }
    std::printf("\nsummary (target: peak below 512 MiB; after the peer left, within 10%% of idle)\n");
    for (const auto& [name, _] : loads) {
      auto& fig = figures[name];
      std::printf("%s: other peer served in %d of %d rounds\n", name.c_str(), fig.served, fig.rounds);
      print("idle", fig.idle);
      print("peak", fig.peak);
      print("after", fig.after);
      std::vector<double> above;
      for (std::size_t i = 0; i < fig.peak.size(); ++i) above.push_back(fig.peak[i] - fig.idle[i]);
      print("peak - idle", above);
      if (name == "2x100x64MiB") {
        // What the hostile peer id itself makes the node hold: its peak above the node that
        // serves the other peer's request alone (other-only, the same round).
        const auto& other_fig = figures["other-only"];
        std::vector<double> own;
        for (std::size_t i = 0; i < fig.peak.size() && i < other_fig.peak.size(); ++i) {
          own.push_back(fig.peak[i] - std::max(other_fig.peak[i], fig.idle[i]));
        }
        print("peak - other-only", own);
        std::sort(above.begin(), above.end());
        std::sort(own.begin(), own.end());
        std::printf("  one peer id's requests: largest peak above idle %.1f MiB, above the node serving the other "
                    "peer %.1f MiB, against %zu MiB: %s\n",
                    above.back(), own.empty() ? 0.0 : own.back(), kPeerInboundMemory / kMiB,
                    !own.empty() && own.back() <= mib(kPeerInboundMemory) ? "within" : "OVER");
      }
    }
    other->close();
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, &status, 0);
  return 0;
}
