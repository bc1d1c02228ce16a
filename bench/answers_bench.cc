// The real daemon's resident memory and responsiveness while it answers GetIndex, for one
// or two narvo-node executables side by side (a baseline build and the build under test),
// interleaved round by round.
//
// Each executable serves node directories whose index.db this benchmark writes with the
// engine's own operations (the fixture config.json and keyfile of tests/fixtures). The
// cases, each measured as the daemon's peak resident memory (sampled every 2 ms) beside its
// resident memory just before the case and a few seconds after it:
//   warm-up       one honest client reads the whole index once (idle: the cold start)
//   unread-1      one admitted peer asks GetIndex on 100 streams and never reads
//   unread-3      three such peers
//   idle-2000     2,000 idle upgraded connections, each of its own peer id
//   honest-8      8 honest clients read the whole index at once
//   too-large     an index of 600,000 entries, only to be answered "Index too large"
//   too-large-4   four such readers at once
// and, on the same daemon, the latency of a Handshake on another connection while a
// GetIndex is being built, beside the same Handshake on the idle daemon (the first of each
// round, on a cold cache, also shown apart), and GetIndex of a 100,000-entry index end to
// end beside the answer's own bytes moved, in the same round, over a plain encrypted Yamux
// stream of our stack (TCP, Noise, Yamux; no request-response layer, no JSON, no store:
// the anchor) and as the response of the swarm's request byte stream (two swarms of this
// process, raw-bytes codec: a second anchor), and once more after the node was quiet long
// enough to give its cache back ("released").
//
// Run it inside a private network namespace: bench/run-answers-bench.sh.
// Arguments: NEW_EXE [BASE_EXE|-] [rounds (3)] [sections: memory,latency,e2e,listing (all)].
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "bench/rounds.h"
#include "core/src/records.h"
#include "engine/src/db.h"
#include "core/src/local_store.h"
#include "engine/tools/tree_write.h"
#include "sync/src/network/answers.h"
#include "sync/src/behaviour/sync_behaviour.h"
#include "sync/src/p2p/bytes_codec.h"
#include "sync/src/p2p/swarm.h"
#include "sync/tests/support/hostile_peer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using narvo::p2p::test_support::HostilePeer;
namespace p2p = narvo::p2p;
namespace nsync = narvo::sync;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kNetwork = "net-test";  // the fixture config's
constexpr const char* kPassword = "narvo test password\n";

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

// ---- the node directories

// `n` entries with `chunks` chunk references each.
void write_index(const fs::path& dir, std::size_t n, std::size_t chunks) {
  fs::create_directories(dir);
  fs::copy_file("tests/fixtures/config.json", dir / "config.json", fs::copy_options::overwrite_existing);
  fs::copy_file("tests/fixtures/keyfile", dir / "keyfile", fs::copy_options::overwrite_existing);
  if (fs::exists(dir / "index.db")) return;
  vosk::Config config;
  config.path(dir / "index.db");
  auto db = config.open();
  if (!db) {
    std::fprintf(stderr, "cannot open %s\n", (dir / "index.db").c_str());
    std::exit(1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    narvo::core::FileEntry e{"/home/user/documents/project/file-" + std::to_string(1000000 + i) + ".dat",
                             1700000000 + i, i * 4096 + 17, {}};
    for (std::size_t c = 0; c < chunks; ++c) {
      narvo::core::ChunkRef r;
      for (std::size_t b = 0; b < r.hash.size(); ++b) r.hash[b] = static_cast<std::uint8_t>(i * 131 + c * 71 + b * 37);
      r.size = 1 << 20;
      e.chunks.push_back(std::move(r));
    }
    if (!vosk::tools::tree_write(db->default_tree, "file:" + e.path, narvo::core::to_json(e))) std::exit(1);
  }
}

// ---- the daemon

std::size_t rss_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The anonymous part of a process's resident memory (its heap, stacks and the like: what
// it holds, unlike the pages of its executable and libraries it has run, which the kernel
// can take back at any time).
std::size_t anon_rss_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
  }
  return 0;
}

class Daemon {
 public:
  Daemon(const std::string& exe, const fs::path& dir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("NARVO_HOME", dir.c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(exe.c_str(), exe.c_str(), "start", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (::write(in[1], kPassword, std::strlen(kPassword)) < 0) std::exit(1);
    ::close(in[1]);
    out_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        if (log_.size() > (1 << 20)) log_.erase(0, log_.size() - (1 << 19));
        cv_.notify_all();
      }
    });
    const std::string id = wait_for("Local peer ID: ");
    const std::string listen = wait_for("Listening on /ip4/127.0.0.1/tcp/");
    peer = *p2p::PeerId::parse(id);
    addr = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + listen)->with(p2p::Multiaddr::p2p(peer));
    plain_addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + listen);
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    reader_.join();
  }
  pid_t pid() const { return pid_; }
  std::size_t rss() const { return rss_of(pid_); }
  std::size_t anon_rss() const { return anon_rss_of(pid_); }

  p2p::PeerId peer = p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key());
  p2p::Multiaddr addr, plain_addr;

 private:
  // The rest of the first line holding `text`, once it was written.
  std::string wait_for(const std::string& text) {
    std::unique_lock lk(mu_);
    std::size_t at = std::string::npos;
    if (!cv_.wait_for(lk, 60s, [&] { return (at = log_.find(text)) != std::string::npos && log_.find('\n', at) != std::string::npos; })) {
      std::fprintf(stderr, "the daemon did not log \"%s\":\n%s\n", text.c_str(), log_.c_str());
      std::exit(1);
    }
    const std::size_t from = at + text.size();
    return log_.substr(from, log_.find('\n', from) - from);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
};

class PeakSampler {
 public:
  explicit PeakSampler(const Daemon& d) : pid_(d.pid()), t_([this] {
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

// ---- the peers

// An honest client: our own swarm, which asks and reads.
class Client {
 public:
  explicit Client(Pool& pool) {
    behaviour_ = nsync::SyncBehaviour::build(pool.io.get_executor(), p2p::Keypair::generate());
    asio::co_spawn(asio::make_strand(pool.io), pump(), asio::detached);
  }
  ~Client() {
    behaviour_->close();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return done_; });
  }
  p2p::RequestId ask(const Daemon& d, nsync::SyncRequest req) {
    behaviour_->swarm().add_address(d.peer, d.plain_addr);
    return behaviour_->swarm().send_request(d.peer, std::move(req));
  }
  // The response's kind and size, once it came.
  std::string wait(p2p::RequestId id, std::chrono::seconds limit = 120s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return outcomes_.count(id) != 0; })) return "no answer";
    return outcomes_.at(id);
  }
  std::string request(const Daemon& d, nsync::SyncRequest req) { return wait(ask(d, std::move(req))); }
  bool handshake(const Daemon& d) {
    return request(d, nsync::SyncRequest::Handshake{kNetwork, "bench", "Bench"}).rfind("HandshakeOk", 0) == 0;
  }

 private:
  asio::awaitable<void> pump() {
    auto b = behaviour_;
    while (auto ev = co_await b->next_event()) {
      std::lock_guard lk(mu_);
      if (auto* rr = std::get_if<nsync::SyncSwarmEvents::ResponseReceived>(&*ev)) {
        std::string what;
        if (std::holds_alternative<nsync::SyncResponse::HandshakeOk>(rr->response.value)) what = "HandshakeOk";
        if (auto* i = std::get_if<nsync::SyncResponse::Index>(&rr->response.value))
          what = "Index " + std::to_string(i->entries.size());
        if (auto* e = std::get_if<nsync::SyncResponse::Error>(&rr->response.value)) what = "Error " + e->message;
        outcomes_[rr->request_id] = what;
      } else if (auto* rf = std::get_if<nsync::SyncSwarmEvents::RequestFailed>(&*ev)) {
        outcomes_[rf->request_id] = "failed " + rf->failure.debug();
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<nsync::SyncBehaviour> behaviour_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<p2p::RequestId, std::string> outcomes_;
  bool done_ = false;
};

Bytes frames_of(std::uint32_t stream, const nsync::SyncRequest& req) {
  const std::string json = nsync::to_json(req);
  return HostilePeer::request_frames(stream, std::string(nsync::kSyncProtocol),
                                     std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// A peer that handshakes, then asks GetIndex on 100 streams and reads nothing.
std::unique_ptr<HostilePeer> unread_asker(Pool& pool, const Daemon& d) {
  auto p = HostilePeer::connect(pool.io, d.addr, p2p::Keypair::generate());
  if (!p) return p;
  p->send(frames_of(1, nsync::SyncRequest::Handshake{kNetwork, "hostile", "Hostile"}));
  std::this_thread::sleep_for(300ms);  // the handshake is taken before the requests
  Bytes all;
  for (std::uint32_t s = 0; s < 100; ++s) {
    auto f = frames_of(3 + 2 * s, nsync::SyncRequest::GetIndex{});
    all.insert(all.end(), f.begin(), f.end());
  }
  p->send(all);
  return p;
}

// ---- the memory cases

struct Memory {
  std::vector<double> idle, peak, after, idle_anon, after_anon;
};

template <class Load>
void measure(const Daemon& d, Memory& m, Load load) {
  std::this_thread::sleep_for(1s);
  m.idle.push_back(static_cast<double>(d.rss()) / kMiB);
  m.idle_anon.push_back(static_cast<double>(d.anon_rss()) / kMiB);
  {
    PeakSampler s(d);
    load();
    m.peak.push_back(static_cast<double>(s.peak()) / kMiB);
  }
  std::this_thread::sleep_for(5s);
  m.after.push_back(static_cast<double>(d.rss()) / kMiB);
  m.after_anon.push_back(static_cast<double>(d.anon_rss()) / kMiB);
}

// ---- the anchors: the answer's own bytes moved over our stack without the daemon

// A plain encrypted stream: TCP, Noise and Yamux of our stack between two ends in this
// process; a Yamux stream carries `payload` (written in the codec's slices, then
// half-closed) and is read to its end by the codec's own reader, with no request-response
// layer, no JSON and no store. Two streams on one connection, as GetIndex is timed on a
// connection that has answered once; milliseconds from opening the second to its end, or
// -1 when something failed.
double plain_stream_ms(Pool& pool, const Bytes& payload) {
  constexpr int kStreams = 2;
  auto kp_a = p2p::Keypair::generate(), kp_b = p2p::Keypair::generate();
  const auto id_a = p2p::PeerId::from_public_key(kp_a.public_key());
  auto listener = p2p::TcpListener::listen(pool.io.get_executor(), *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  if (!listener) return -1;
  std::shared_ptr<p2p::TcpListener> l(std::move(*listener));
  const p2p::Multiaddr addr = l->bound_address().with(p2p::Multiaddr::p2p(id_a));
  // The serving end: accepts one connection and answers each stream with the payload.
  const auto serve = [&kp_a, &payload](std::unique_ptr<p2p::TcpStream> raw) -> asio::awaitable<bool> {
    auto up = co_await p2p::upgrade_inbound(std::move(raw), kp_a);
    if (!up) co_return false;
    auto session = p2p::YamuxSession::create(std::move(up->stream), p2p::YamuxSession::Role::Server);
    session->start();
    bool ok = true;
    for (int i = 0; i < kStreams && ok; ++i) {
      std::error_code ec;
      auto stream = co_await session->accept_stream(ec);
      if (ec) co_return false;
      std::uint8_t ask[16];
      while (!ec) co_await stream->read_some(ask, ec);  // up to the asker's half-close
      ec.clear();
      for (std::size_t at = 0; at < payload.size() && !ec; at += nsync::kWriteSlice) {
        const std::size_t n = std::min(nsync::kWriteSlice, payload.size() - at);
        co_await stream->write_all(std::span(payload).subspan(at, n), ec);
      }
      if (!ec) co_await stream->close_write(ec);
      ok = !ec;
    }
    co_await session->wait_closed();  // the asker closes it once it has read everything
    co_return ok;
  };
  auto served = asio::co_spawn(
      l->get_executor(),
      [l, serve]() -> asio::awaitable<bool> {
        auto raw = co_await l->accept();
        if (!raw) co_return false;
        auto exec = (*raw)->get_executor();
        co_return co_await asio::co_spawn(exec, serve(std::move(*raw)), asio::use_awaitable);
      },
      asio::use_future);
  // The asking end: dials, and on each stream asks with one byte and reads to the end.
  auto strand = asio::make_strand(pool.io);
  auto asked = asio::co_spawn(
      strand,
      [strand, addr, &kp_b, want = payload.size()]() -> asio::awaitable<double> {
        auto up = co_await p2p::dial_upgraded(strand, addr, kp_b);
        if (!up) co_return -1.0;
        auto session = p2p::YamuxSession::create(std::move(up->stream), p2p::YamuxSession::Role::Client);
        session->start();
        double ms = -1.0;
        for (int i = 0; i < kStreams; ++i) {
          ms = -1.0;
          const auto t0 = std::chrono::steady_clock::now();
          std::error_code ec;
          auto stream = session->open_stream(ec);
          if (ec) break;
          stream->limit_receive(nsync::MAX_MESSAGE_SIZE);
          const std::uint8_t ask[1] = {1};
          co_await stream->write_all(ask, ec);
          if (!ec) co_await stream->close_write(ec);
          if (ec) break;
          auto got = co_await nsync::read_to_end(*stream, nsync::MAX_MESSAGE_SIZE);
          if (!got || got->size() != want) break;
          ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        session->close();
        co_await session->wait_closed();
        co_return ms;
      },
      asio::use_future);
  const double ms = asked.get();
  const bool ok = served.get();
  asio::post(l->get_executor(), [l] { l->close(); });
  return ok ? ms : -1;
}

// The swarm's request byte stream: the same bytes as the response of a request between
// two swarms of this process (request-response layer, raw-bytes codec).
double request_stream_ms(Pool& pool, const Bytes& payload_bytes) {
  using BSwarm = p2p::Swarm<p2p::BytesCodec>;
  auto kp_a = p2p::Keypair::generate(), kp_b = p2p::Keypair::generate();
  const auto id_a = p2p::PeerId::from_public_key(kp_a.public_key());
  auto a = BSwarm::create(pool.io.get_executor(), id_a, p2p::noise_transport(kp_a, 10s), p2p::BytesCodec{});
  auto b = BSwarm::create(pool.io.get_executor(), p2p::PeerId::from_public_key(kp_b.public_key()),
                          p2p::noise_transport(kp_b, 10s), p2p::BytesCodec{});
  if (!a->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/47390"))) return -1;
  b->add_address(id_a, *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/47390"));
  auto payload = std::make_shared<Bytes>(payload_bytes);
  asio::co_spawn(
      pool.io,
      [a, payload]() -> asio::awaitable<void> {
        while (auto ev = co_await a->next_event())
          if (auto* r = std::get_if<BSwarm::Events::InboundRequest>(&*ev)) a->send_response(std::move(r->channel), *payload);
      },
      asio::detached);
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  asio::co_spawn(
      pool.io,
      [b, &mu, &cv, &got]() -> asio::awaitable<void> {
        while (auto ev = co_await b->next_event())
          if (std::holds_alternative<BSwarm::Events::ResponseReceived>(*ev) ||
              std::holds_alternative<BSwarm::Events::RequestFailed>(*ev)) {
            std::lock_guard lk(mu);
            ++got;
            cv.notify_all();
          }
      },
      asio::detached);
  const auto wait = [&](int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return got >= n; });
  };
  b->send_request(id_a, Bytes{1});  // connects, warms up
  wait(1);
  const auto t0 = std::chrono::steady_clock::now();
  b->send_request(id_a, Bytes{2});
  wait(2);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  a->close();
  b->close();
  return ms;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void print(const char* name, const std::vector<double>& v, const char* unit) {
  const auto s = bench::summarize(v);
  std::printf("    %-10s median %8.1f %s  range %8.1f .. %8.1f\n", name, s.median, unit, s.lo, s.hi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NEW_EXE [BASE_EXE] [rounds]\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> exes = {{"new", argv[1]}};
  if (argc > 2 && std::string(argv[2]) != "-") exes.insert(exes.begin(), {"base", argv[2]});
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string sections = argc > 4 ? argv[4] : "memory,latency,e2e,listing";
  const auto want = [&](const char* s) { return sections.find(s) != std::string::npos; };
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  const fs::path work = fs::temp_directory_path() / "narvo-answers-bench";
  std::printf("writing the indexes under %s (once)...\n", work.c_str());
  std::fflush(stdout);
  write_index(work / "index-160k", 160000, 2);  // about 63 MiB of answer
  write_index(work / "index-100k", 100000, 2);
  write_index(work / "index-600k", 600000, 2);

  // The bytes of the 100k-entry index's answer, for the anchors of the end-to-end case
  // (read here, before any daemon holds the store).
  Bytes answer_bytes;
  {
    auto store = narvo::core::Store::open_in(work / "index-100k");
    if (!store) {
      std::fprintf(stderr, "cannot open the 100k-entry index\n");
      return 1;
    }
    const std::string text = nsync::answer_text(nsync::answer_index(&*store));
    answer_bytes.assign(text.begin(), text.end());
  }

  Pool pool(4);
  std::map<std::string, std::map<std::string, Memory>> mem;
  std::map<std::string, std::vector<double>> idle_ms, busy_ms, busy_first_ms, index_ms, plain_ms, stream_ms, e2e_ratio,
      request_ratio, released_ms;
  const std::vector<std::string> cases = {"warm-up", "unread-1", "unread-3", "idle-2000", "honest-8", "too-large",
                                          "too-large-4"};

  for (int r = 0; r < rounds; ++r) {
    // The two executables take turns at going first, so that what the first of a round
    // leaves behind (the system's caches, a machine warmed up) favours each as often.
    std::vector<std::pair<std::string, std::string>> order = exes;
    if (r % 2 == 1) std::reverse(order.begin(), order.end());
    for (const auto& [side, exe] : order) {
      std::printf("round %d, %s\n", r + 1, side.c_str());
      std::fflush(stdout);
      if (want("memory") || want("latency")) {
        Daemon d(exe, work / "index-160k");
        if (want("memory")) {
        // The start: cold, then once the engine's cache holds the index after one answer.
        measure(d, mem[side]["warm-up"], [&] {
          Client c(pool);
          c.handshake(d);
          c.request(d, nsync::SyncRequest::GetIndex{});
        });
        measure(d, mem[side]["unread-1"], [&] {
          auto p = unread_asker(pool, d);
          std::this_thread::sleep_for(20s);
        });
        measure(d, mem[side]["unread-3"], [&] {
          std::vector<std::unique_ptr<HostilePeer>> ps;
          for (int i = 0; i < 3; ++i) ps.push_back(unread_asker(pool, d));
          std::this_thread::sleep_for(20s);
        });
        measure(d, mem[side]["idle-2000"], [&] {
          std::vector<std::unique_ptr<HostilePeer>> ps;
          for (int i = 0; i < 2000; ++i)
            if (auto p = HostilePeer::connect(pool.io, d.addr, p2p::Keypair::generate())) ps.push_back(std::move(p));
          std::this_thread::sleep_for(2s);
          std::printf("  (idle-2000: %zu connections made)\n", ps.size());
        });
        measure(d, mem[side]["honest-8"], [&] {
          std::vector<std::unique_ptr<Client>> cs;
          for (int i = 0; i < 8; ++i) {
            cs.push_back(std::make_unique<Client>(pool));
            cs.back()->handshake(d);
          }
          std::vector<p2p::RequestId> ids;
          for (auto& c : cs) ids.push_back(c->ask(d, nsync::SyncRequest::GetIndex{}));
          int ok = 0;
          for (std::size_t i = 0; i < cs.size(); ++i) ok += cs[i]->wait(ids[i]).rfind("Index ", 0) == 0;
          std::printf("  (honest-8: %d of 8 read the index)\n", ok);
        });
        }
        // A small request on another connection, idle and while an index is being built.
        Client asker(pool), other(pool);
        asker.handshake(d);
        other.handshake(d);
        for (int i = 0; i < 5 && want("latency"); ++i) {
          auto t0 = std::chrono::steady_clock::now();
          other.handshake(d);
          idle_ms[side].push_back(ms_since(t0));
          const auto big = asker.ask(d, nsync::SyncRequest::GetIndex{});
          std::this_thread::sleep_for(20ms);  // the listing is under way
          t0 = std::chrono::steady_clock::now();
          other.handshake(d);
          busy_ms[side].push_back(ms_since(t0));
          if (i == 0) busy_first_ms[side].push_back(busy_ms[side].back());
          asker.wait(big);
        }
      }
      if (want("e2e")) {
        Daemon d(exe, work / "index-100k");
        Client c(pool);
        c.handshake(d);
        c.request(d, nsync::SyncRequest::GetIndex{});  // warm
        const auto t0 = std::chrono::steady_clock::now();
        const std::string got = c.request(d, nsync::SyncRequest::GetIndex{});
        index_ms[side].push_back(ms_since(t0));
        // The anchors, right after, with the answer's own bytes.
        plain_ms[side].push_back(plain_stream_ms(pool, answer_bytes));
        stream_ms[side].push_back(request_stream_ms(pool, answer_bytes));
        e2e_ratio[side].push_back(index_ms[side].back() / plain_ms[side].back());
        request_ratio[side].push_back(index_ms[side].back() / stream_ms[side].back());
        if (got.rfind("Index 100000", 0) != 0) std::printf("  (GetIndex of 100k: %s)\n", got.c_str());
        // Once the node has been quiet long enough to give its cache back, the same
        // request reads the store afresh.
        std::this_thread::sleep_for(4s);
        const auto t1 = std::chrono::steady_clock::now();
        c.request(d, nsync::SyncRequest::GetIndex{});
        released_ms[side].push_back(ms_since(t1));
      }
      if (want("memory")) {
        Daemon d(exe, work / "index-600k");
        measure(d, mem[side]["too-large"], [&] {
          Client c(pool);
          c.handshake(d);
          const std::string got = c.request(d, nsync::SyncRequest::GetIndex{});
          std::printf("  (too-large: %.60s)\n", got.c_str());
        });
        measure(d, mem[side]["too-large-4"], [&] {
          std::vector<std::unique_ptr<Client>> cs;
          for (int i = 0; i < 4; ++i) {
            cs.push_back(std::make_unique<Client>(pool));
            cs.back()->handshake(d);
          }
          std::vector<p2p::RequestId> ids;
          for (auto& c : cs) ids.push_back(c->ask(d, nsync::SyncRequest::GetIndex{}));
          int refused = 0;
          for (std::size_t i = 0; i < cs.size(); ++i) refused += cs[i]->wait(ids[i]).rfind("Index ", 0) != 0;
          std::printf("  (too-large-4: %d of 4 answered with an error)\n", refused);
        });
      }
    }
  }

  if (want("memory")) {
    std::printf("\nsummary over %d rounds (MiB of resident memory of the daemon; target: peak below 512, "
                "idle-2000 below 256, after within 20%% of idle; after: 5 s after the case, once the node "
                "has given back its cache; warm-up: idle is the cold start)\n",
                rounds);
    // The whole sequence on the 160k-entry index: from the cold start to 5 s after its last
    // case (target: within 30 %).
    for (const auto& [side, _] : exes) {
      const auto cold = bench::summarize(mem[side]["warm-up"].idle);
      const auto end = bench::summarize(mem[side]["honest-8"].after);
      std::printf("sequence %s: cold start %.1f MiB, after the last case %.1f MiB (%+.0f %%)\n", side.c_str(),
                  cold.median, end.median, cold.median > 0 ? 100.0 * (end.median / cold.median - 1) : 0.0);
      const auto cold_anon = bench::summarize(mem[side]["warm-up"].idle_anon);
      const auto end_anon = bench::summarize(mem[side]["honest-8"].after_anon);
      std::printf("  of which anonymous: %.1f MiB, then %.1f MiB (%+.0f %%)\n", cold_anon.median, end_anon.median,
                  cold_anon.median > 0 ? 100.0 * (end_anon.median / cold_anon.median - 1) : 0.0);
    }
    for (const auto& c : cases) {
      std::printf("%s\n", c.c_str());
      for (const auto& [side, _] : exes) {
        std::printf("  %s\n", side.c_str());
        print("idle", mem[side][c].idle, "MiB");
        print("peak", mem[side][c].peak, "MiB");
        print("after", mem[side][c].after, "MiB");
        print("idle, anonymous", mem[side][c].idle_anon, "MiB");
        print("after, anonymous", mem[side][c].after_anon, "MiB");
      }
    }
  }
  if (want("listing")) {
    // The daemon's own part of a GetIndex, in this process: the 100k-entry index listed
    // into its answer text.
    // What stays held once the answers are gone: the resident memory of this process
    // before the first listing and after the last one, as the allocator leaves it.
    // Listed as the daemon lists, the entries checked on the other threads of a pool, and
    // on one thread alone.
    std::vector<double> list_ms, one_thread_ms;
    auto store = narvo::core::Store::open_in(work / "index-100k");
    const std::size_t rss0 = rss_of(::getpid());
    for (int r = 0; r < 5 && store; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      {
        nsync::IndexAnswer answer(&*store, nsync::MAX_MESSAGE_SIZE, pool.io.get_executor());
        const auto taken = answer.take();
      }
      list_ms.push_back(ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      const auto answer = nsync::answer_index(&*store);
      one_thread_ms.push_back(ms_since(t0));
    }
    // The asker's part: the same text read back into its entries.
    std::vector<double> read_ms;
    if (store) {
      const std::string text = nsync::answer_text(nsync::answer_index(&*store));
      for (int r = 0; r < 5; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto back = nsync::response_from_json(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        read_ms.push_back(ms_since(t0));
        if (!back) std::printf("  (the answer does not read back)\n");
      }
    }
    std::printf("the 100k-entry index listed into its answer text, in this process\n");
    print("listing", list_ms, "ms");
    print("one thread", one_thread_ms, "ms");
    print("read back", read_ms, "ms");
    std::printf("    held after the listings: resident %+.1f MiB\n",
                (static_cast<double>(rss_of(::getpid())) - static_cast<double>(rss0)) / kMiB);
  }
  if (want("latency")) {
    std::printf("Handshake on another connection (target: busy within 2x of idle, the first of each round "
                "included; first: the first busy one of each round, the cache cold)\n");
    for (const auto& [side, _] : exes) {
      std::printf("  %s\n", side.c_str());
      print("idle", idle_ms[side], "ms");
      print("busy", busy_ms[side], "ms");
      print("first", busy_first_ms[side], "ms");
    }
  }
  if (want("e2e")) {
    std::printf("GetIndex of 100k entries end to end (%.1f MB of answer), beside the same bytes over a plain "
                "encrypted Yamux stream of our stack (target: within 3x) and as the response of the swarm's "
                "request byte stream\n",
                static_cast<double>(answer_bytes.size()) / 1e6);
    for (const auto& [side, _] : exes) {
      std::printf("  %s\n", side.c_str());
      print("GetIndex", index_ms[side], "ms");
      print("plain", plain_ms[side], "ms");
      print("request", stream_ms[side], "ms");
      print("/ plain", e2e_ratio[side], "x");
      print("/ request", request_ratio[side], "x");
      print("released", released_ms[side], "ms");
    }
  }
  return 0;
}
