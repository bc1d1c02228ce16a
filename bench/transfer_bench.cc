// A 256 MiB transfer over a Noise + Yamux stream between two of our peers on loopback,
// beside the same transfer between two JavaScript libp2p peers and beside the raw
// ChaCha20-Poly1305 of two libraries, OpenSSL 3's EVP and libsodium, each sealing the same
// 256 MiB in Noise-sized messages on one core as its own users call it. The sides run in
// interleaved rounds (OpenSSL, libsodium, ours, JavaScript, OpenSSL, ...); it prints the
// median and range of each one's bytes/s and of the per-round ratios, ours against the
// faster of the two AEADs of the same round among them (the target is 0.6).
//
// Usage: transfer_bench [--no-js] [--rounds N]
//
// Opens sockets, so it runs only inside a private network namespace whose only interface
// is the loopback: bench/run-transfer-bench.sh makes one (unshare --net).
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/rounds.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/tcp.h"
#include "sync/src/p2p/upgrade.h"
#include "sync/src/p2p/yamux.h"

extern char** environ;

namespace {

using namespace narvo::p2p;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 256u * 1024 * 1024;

// True when the process's network namespace has no interface but the loopback.
bool only_loopback() {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return false;
  bool ok = true;
  for (struct if_nameindex* i = list; i->if_index != 0; ++i)
    if (std::strcmp(i->if_name, "lo") != 0) ok = false;
  ::if_freenameindex(list);
  return ok;
}

// Noise transport messages carry at most 65519 bytes of plaintext.
constexpr std::size_t kAeadMessage = 65519;

double rate_of(std::size_t bytes, Clock::time_point t0) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// libsodium's ChaCha20-Poly1305 (IETF), one call per message.
double sodium_aead() {
  std::vector<unsigned char> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 7);
  std::vector<unsigned char> nonce(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, 0);
  std::vector<unsigned char> in(kAeadMessage, 0x5a), out(kAeadMessage + crypto_aead_chacha20poly1305_ietf_ABYTES);
  const auto t0 = Clock::now();
  std::size_t done = 0;
  for (std::uint64_t n = 0; done < kTotal; ++n) {
    std::memcpy(nonce.data() + 4, &n, 8);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, in.data(), kAeadMessage, nullptr, 0, nullptr, nonce.data(),
                                              key.data());
    done += kAeadMessage;
  }
  return rate_of(done, t0);
}

// OpenSSL's EVP ChaCha20-Poly1305: one context keyed once, each message a fresh nonce, its
// update, final and tag.
double openssl_aead() {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> key(32, 7), nonce(12, 0);
  std::vector<unsigned char> in(kAeadMessage, 0x5a), out(kAeadMessage + 16);
  bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) == 1;
  const auto t0 = Clock::now();
  std::size_t done = 0;
  for (std::uint64_t n = 0; ok && done < kTotal; ++n) {
    std::memcpy(nonce.data() + 4, &n, 8);
    int len = 0;
    ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(kAeadMessage)) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + kAeadMessage, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kAeadMessage) == 1;
    done += kAeadMessage;
  }
  const double rate = rate_of(done, t0);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) std::fprintf(stderr, "OpenSSL's ChaCha20-Poly1305 failed\n");
  return ok ? rate : 0.0;
}

asio::awaitable<void> send_all(std::unique_ptr<TcpStream> raw, Keypair id);

// Accepts one connection and hands it to a coroutine on the connection's own strand.
asio::awaitable<void> sender(std::shared_ptr<TcpListener> listener, Keypair id) {
  auto raw = co_await listener->accept();
  if (!raw) co_return;
  auto ex = (*raw)->get_executor();
  auto holder = std::make_shared<std::unique_ptr<TcpStream>>(std::move(*raw));
  asio::co_spawn(ex, [holder, id]() { return send_all(std::move(*holder), id); }, asio::detached);
}

asio::awaitable<void> send_all(std::unique_ptr<TcpStream> raw, Keypair id) {
  auto up = co_await upgrade_inbound(std::move(raw), id);
  if (!up) co_return;
  auto session = YamuxSession::create(std::move(up->stream), YamuxSession::Role::Server);
  session->start();
  std::error_code ec;
  auto st = co_await session->accept_stream(ec);
  if (ec) co_return;
  std::vector<std::uint8_t> chunk(256 * 1024, 0x42);
  for (std::size_t sent = 0; sent < kTotal && !ec; sent += chunk.size()) co_await st->write_all(chunk, ec);
  co_await st->close_write(ec);
  std::uint8_t b[16];
  co_await st->read_some(b, ec);  // the receiver's end
  session->close();
  co_await session->wait_closed();
}

asio::awaitable<double> receiver(Multiaddr addr, Keypair id) {
  auto ex = co_await asio::this_coro::executor;
  auto up = co_await dial_upgraded(ex, addr, id);
  if (!up) {
    std::fprintf(stderr, "dial failed: %s\n", up.error().message().c_str());
    co_return 0.0;
  }
  auto session = YamuxSession::create(std::move(up->stream), YamuxSession::Role::Client);
  session->start();
  std::error_code ec;
  auto st = session->open_stream(ec);
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    const std::size_t n = co_await st->read_some(buf, ec);
    if (ec) break;
    got += n;
  }
  if (ec != asio::error::eof)
    std::fprintf(stderr, "receiving failed: %s (session: %s)\n", ec.message().c_str(), session->close_reason().message().c_str());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  co_await st->close_write(ec);
  session->close();
  co_await session->wait_closed();
  if (got != kTotal) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", got, kTotal);
    co_return 0.0;
  }
  co_return static_cast<double>(got) / s;
}

// The two peers run on runtimes of their own, one thread each, as two processes would.
double ours() {
  asio::io_context io_send(1), io_recv(1);
  auto g1 = asio::make_work_guard(io_send);
  auto g2 = asio::make_work_guard(io_recv);
  std::thread t1([&] { io_send.run(); });
  std::thread t2([&] { io_recv.run(); });
  Keypair a = Keypair::generate(), b = Keypair::generate();
  auto l = TcpListener::listen(io_send.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  double r = 0.0;
  if (l) {
    std::shared_ptr<TcpListener> listener(std::move(*l));
    const Multiaddr addr = listener->bound_address().with(Multiaddr::p2p(PeerId::from_public_key(a.public_key())));
    asio::co_spawn(listener->get_executor(), sender(listener, a), asio::detached);
    auto fut = asio::co_spawn(asio::make_strand(io_recv), receiver(addr, b), asio::use_future);
    r = fut.get();
  }
  g1.reset();
  g2.reset();
  t1.join();
  t2.join();
  return r;
}

std::string interop_dir() { return std::string(NARVO_SOURCE_DIR) + "/sync/tests/interop"; }

// Runs `node mux_peer.mjs args...`; returns its first stdout line. `keep` leaves it
// running (stdin held open) and hands back its pid and stdin.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};
Child spawn_js(std::vector<std::string> args) {
  Child c;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  args.insert(args.begin(), {"node", interop_dir() + "/mux_peer.mjs"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&c.pid, "node", &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}
std::string line_of(const Child& c, int timeout_ms) {
  std::string s;
  char ch;
  while (true) {
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    if (::read(c.out, &ch, 1) != 1 || ch == '\n') break;
    s.push_back(ch);
  }
  return s;
}
void stop(Child& c) {
  ::close(c.in);
  ::close(c.out);
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    int st;
    ::waitpid(c.pid, &st, 0);
  }
}

double javascript() {
  Child listener = spawn_js({"listen"});
  const std::string addr = line_of(listener, 30000);
  if (addr.empty()) {
    stop(listener);
    return 0.0;
  }
  Child dialer = spawn_js({"dial", addr, "--ask", std::to_string(kTotal), "--no-check"});
  const std::string result = line_of(dialer, 300000);
  stop(dialer);
  stop(listener);
  auto j = nlohmann::json::parse(result, nullptr, false);
  if (!j.is_object() || j.value("ok", 0) != 1) {
    std::fprintf(stderr, "JavaScript transfer failed: %s\n", result.c_str());
    return 0.0;
  }
  return static_cast<double>(kTotal) / j.value("seconds", 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!only_loopback()) {
    std::fprintf(stderr, "transfer_bench opens sockets: run it in a network namespace (bench/run-transfer-bench.sh)\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  bench::Options opts = bench::parse_options(argc, argv, {5, 0, {}});
  bool with_js = true;
  for (const auto& a : opts.rest) {
    if (a == "--no-js") with_js = false;
  }
  bench::print_conditions(opts);
  bool failed = false;
  auto checked = [&failed](double rate) {
    if (rate <= 0) failed = true;
    return rate;
  };
  bench::Rounds r(opts.rounds);
  const int openssl = r.add("OpenSSL ChaCha20-Poly1305, one core", [&] { return checked(openssl_aead()); }, "bytes/s");
  const int sodium = r.add("libsodium ChaCha20-Poly1305, one core", sodium_aead, "bytes/s");
  const int us = r.add("narvo peers", [&] { return checked(ours()); }, "bytes/s");
  const int js = with_js ? r.add("JavaScript libp2p peers", [&] { return checked(javascript()); }, "bytes/s") : -1;
  r.run();
  std::printf("transfer of %zu MiB over Noise + Yamux on loopback, median [range] over the rounds\n",
              kTotal >> 20);
  r.print_sides();
  const auto mib = [](double v) { return v / (1024.0 * 1024.0); };
  std::printf("  medians in MiB/s: OpenSSL AEAD %.1f, libsodium AEAD %.1f, narvo %.1f", mib(r.of(openssl).median),
              mib(r.of(sodium).median), mib(r.of(us).median));
  if (with_js) std::printf(", JavaScript %.1f", mib(r.of(js).median));
  std::printf("\n  ratios of the rates (per round):\n");
  r.print_ratio(us, openssl);
  r.print_ratio(us, sodium);
  r.print_ratio(openssl, sodium);
  // Against the faster AEAD of each round.
  std::vector<double> of_fastest;
  for (std::size_t i = 0; i < r.samples(us).size(); ++i)
    of_fastest.push_back(r.samples(us)[i] / std::max(r.samples(openssl)[i], r.samples(sodium)[i]));
  const bench::Summary f = bench::summarize(of_fastest);
  std::printf("  %-48s %8.3f  [%.3f, %.3f] (target: at least 0.6)\n", "narvo peers / the faster AEAD", f.median, f.lo, f.hi);
  if (with_js && r.of(js).lo > 0) r.print_ratio(us, js);
  if (failed) std::fprintf(stderr, "at least one transfer failed (a rate of 0 above)\n");
  return failed ? 1 : 0;
}
