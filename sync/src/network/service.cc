#include "sync/src/network/service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/line_limit.h"
#include "core/src/log.h"
#include "sync/src/network/answers.h"
#include "sync/src/p2p/multiaddr.h"

namespace narvo::sync {

namespace {

constexpr const char* kTarget = "narvo_sync::network";

// "[/ip4/1.2.3.4/tcp/1, ...]"; addresses come from peers, so each is escaped.
std::string debug_addresses(const std::vector<p2p::Multiaddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += log::escaped(addrs[i].to_string());
  }
  return out + "]";
}

// Wakes one waiter of a timer used as a signal on the strand.
void signal(asio::steady_timer& t) { t.cancel(); }

asio::awaitable<void> wait_signal(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Entries listed between two turns that the worker gives to other work.
constexpr std::size_t kEntriesPerStep = 256;

// The most an answer may be: a message, or less when less was reserved for it.
std::size_t answer_limit(const p2p::BudgetHold& hold) { return hold ? std::min(MAX_MESSAGE_SIZE, hold.size()) : MAX_MESSAGE_SIZE; }

}  // namespace

namespace detail {

// Keeps the cache release and the answers apart. An answer job enters it when it starts on
// its worker and leaves it when it ends (the hold goes with the job); the release runs only
// while no answer is inside, and an answer that starts while it runs waits on its worker
// until the release is over (the release itself never waits). `mu_` guards both counts.
class ReleaseGate {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (!gate_) return;
      std::lock_guard lock(gate_->mu_);
      --gate_->answering_;
    }

   private:
    friend class ReleaseGate;
    explicit Hold(std::shared_ptr<ReleaseGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<ReleaseGate> gate_;
  };

  // An answer in the making, from now until the hold goes; waits while a release runs.
  static Hold enter(const std::shared_ptr<ReleaseGate>& gate) {
    std::unique_lock lock(gate->mu_);
    gate->released_.wait(lock, [&] { return !gate->releasing_; });
    ++gate->answering_;
    return Hold(gate);
  }

  // Runs `release` unless an answer is in the making; whether it ran.
  template <class F>
  bool release_if_idle(F&& release) {
    {
      std::lock_guard lock(mu_);
      if (answering_ > 0) return false;
      releasing_ = true;
    }
    struct Reopen {
      ReleaseGate& gate;
      ~Reopen() {
        {
          std::lock_guard lock(gate.mu_);
          gate.releasing_ = false;
        }
        gate.released_.notify_all();
      }
    } reopen{*this};
    std::forward<F>(release)();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  int answering_ = 0;
  bool releasing_ = false;
};

// When the store's cache is given back: answers in the making are counted on the
// service's strand (started there, ended through a token each job holds), and the first
// time none is left after one has read the store, a timer of `after` is armed; an answer
// that starts meanwhile cancels it. Everything here is touched only on the strand; the
// release itself runs on the answer workers with its own store share, through the release
// gate: an answer that was counted after the timer fired and reached its worker first makes
// the release wait for the next quiet spell (it set `filled`, so its end arms the timer
// again), and one that reaches its worker during the release waits for its end.
struct CacheRest {
  CacheRest(asio::any_io_executor strand, asio::any_io_executor workers, std::shared_ptr<const core::StoreReader> store,
            std::chrono::milliseconds after)
      : strand(strand), workers(std::move(workers)), store(std::move(store)), after(after), timer(strand) {}

  asio::any_io_executor strand;
  asio::any_io_executor workers;
  std::shared_ptr<const core::StoreReader> store;
  std::chrono::milliseconds after;
  asio::steady_timer timer;
  const std::shared_ptr<ReleaseGate> gate = std::make_shared<ReleaseGate>();
  int running = 0;      // answers started and not yet ended
  bool filled = false;  // an answer has read the store since the last release

  void started() {
    ++running;
    filled = true;
    timer.cancel();
  }

  static void ended(const std::shared_ptr<CacheRest>& rest) {
    if (--rest->running > 0 || !rest->filled) return;
    rest->timer.expires_after(rest->after);
    rest->timer.async_wait([weak = std::weak_ptr<CacheRest>(rest)](std::error_code ec) {
      auto r = weak.lock();
      // Cancelled, or an answer started after the timer had already fired.
      if (ec || !r || r->running > 0 || !r->filled) return;
      r->filled = false;
      asio::post(r->workers, [store = r->store, gate = r->gate] {
        gate->release_if_idle([&] {
          if (auto released = store->release_cache(); !released) {
            NARVO_LOG(Warn, kTarget, "Could not release the store's cache: {}", released.error().message());
          }
        });
      });
    });
  }
};

}  // namespace detail

namespace {

using detail::CacheRest;

// Held by an answer job from its start on the strand to its end (or its destruction with
// the workers): its end is counted on the strand.
class AnswerToken {
 public:
  explicit AnswerToken(const std::shared_ptr<CacheRest>& rest) : rest_(rest), strand_(rest->strand), gate_(rest->gate) {
    rest->started();
  }
  // A moved-from token holds no share and counts nothing.
  AnswerToken(AnswerToken&&) noexcept = default;
  AnswerToken(const AnswerToken&) = delete;
  AnswerToken& operator=(const AnswerToken&) = delete;
  AnswerToken& operator=(AnswerToken&&) = delete;
  // Called by the job when it starts on its worker: the answer is in the making until the
  // hold goes (with the job); waits while the cache is being released.
  detail::ReleaseGate::Hold enter() const { return gate_ ? detail::ReleaseGate::enter(gate_) : detail::ReleaseGate::Hold(); }
  ~AnswerToken() {
    if (rest_.expired()) return;
    asio::post(strand_, [weak = std::move(rest_)] {
      if (auto r = weak.lock()) CacheRest::ended(r);
    });
  }

 private:
  std::weak_ptr<CacheRest> rest_;
  asio::any_io_executor strand_;
  std::shared_ptr<detail::ReleaseGate> gate_;
};

// Lists the index into its answer on a worker, a few entries per turn, and sends it. An
// asker that has gone ends the listing; the cursor, the text and the reservation go with
// the job.
asio::awaitable<void> index_job(std::shared_ptr<const core::StoreReader> store,
                                p2p::ResponseChannel<SyncAnswer> channel, AnswerToken token) {
  const auto making = token.enter();
  p2p::BudgetHold hold = channel.take_reservation();
  // The stored entries are checked on the other workers while this one lists them.
  IndexAnswer answer(store.get(), answer_limit(hold), co_await asio::this_coro::executor);
  while (!answer.step(kEntriesPerStep)) {
    if (!channel.is_open()) co_return;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  channel.send(answer.take(std::move(hold)));
}

asio::awaitable<void> chunks_job(std::shared_ptr<const core::StoreReader> store, std::vector<core::ChunkId> hashes,
                                 p2p::ResponseChannel<SyncAnswer> channel, AnswerToken token) {
  const auto making = token.enter();
  p2p::BudgetHold hold = channel.take_reservation();
  const std::size_t limit = answer_limit(hold);
  channel.send(answer_chunks(store.get(), hashes, limit, std::move(hold)));
  co_return;
}

}  // namespace

// Where the two sources meet. Each source has a forwarding coroutine on the service's
// strand that takes one item at a time and leaves it in its slot until the loop has taken
// it, so at most one item per source is held outside its queue and the queues keep their
// back-pressure. Everything here is touched only on the strand.
struct NetworkService::Inbox {
  Inbox(asio::any_io_executor ex, Receiver<NetworkCommand> rx)
      : commands(std::move(rx)), wake(ex), command_taken(ex), event_taken(ex) {}

  Receiver<NetworkCommand> commands;
  std::optional<NetworkCommand> command;
  bool commands_closed = false;
  std::optional<SyncSwarmEvent> swarm_event;
  bool swarm_closed = false;
  bool stopped = false;
  asio::steady_timer wake;           // the loop waits here for an item
  asio::steady_timer command_taken;  // the command forwarder waits here for its slot
  asio::steady_timer event_taken;    // the swarm forwarder waits here for its slot

  // Moves the items of one source into `slot`, one at a time, each once the loop has
  // taken the one before; marks `closed` when the source ends. `next` yields the source's
  // next item (nullopt at its end).
  template <class T, class Next>
  static asio::awaitable<void> forward(std::shared_ptr<Inbox> in, Next next, std::optional<T> Inbox::*slot,
                                       bool Inbox::*closed, asio::steady_timer Inbox::*taken) {
    for (;;) {
      std::optional<T> item = co_await next();
      if (in->stopped) co_return;
      if (!item) {
        (*in).*closed = true;
        signal(in->wake);
        co_return;
      }
      (*in).*slot = std::move(item);
      signal(in->wake);
      while (((*in).*slot) && !in->stopped) co_await wait_signal((*in).*taken);
      if (in->stopped) co_return;
    }
  }
};

NetworkService::NetworkService(NodeIdentity self, std::shared_ptr<const core::StoreReader> store,
                               Receiver<NetworkCommand> command_rx, Sender<NetworkEvent> event_tx,
                               NetworkOptions options)
    : self_(std::move(self)),
      store_(std::move(store)),
      event_tx_(std::move(event_tx)),
      options_(std::move(options)),
      coin_(std::random_device{}()) {
  pending_command_rx_.emplace(std::move(command_rx));
}

NetworkService::~NetworkService() { stop(); }

void NetworkService::stop() {
  if (inbox_) {
    inbox_->stopped = true;
    inbox_->commands.close();
    signal(inbox_->command_taken);
    signal(inbox_->event_taken);
    signal(inbox_->wake);
  }
  if (pending_command_rx_) pending_command_rx_->close();
  if (behaviour_) {
    behaviour_->close();
    // Requests that were never taken end now, not when their deadlines pass.
    behaviour_->swarm().discard_queued_events();
  }
}

asio::awaitable<NetworkOutcome> NetworkService::run() {
  auto ex = co_await asio::this_coro::executor;
  cache_rest_ = std::make_shared<detail::CacheRest>(ex, answer_workers_.executor(), store_, options_.release_cache_after);

  // A fresh identity on every start; nothing of it is stored.
  p2p::Keypair keypair = p2p::Keypair::generate();
  const p2p::PeerId local = p2p::PeerId::from_public_key(keypair.public_key());
  NARVO_LOG(Info, kTarget, "Local peer ID: {}", local.to_string());

  behaviour_ = SyncBehaviour::build(ex, std::move(keypair), options_.behaviour);

  auto addr = p2p::Multiaddr::parse(options_.listen_address);
  if (!addr) {
    co_return unexpected(
        SyncError::connection_failed(fmt::format("Multiaddr is not supported: {}", options_.listen_address)));
  }
  if (auto listening = behaviour_->swarm().listen(*addr); !listening) {
    const auto& err = listening.error();
    NARVO_LOG(Debug, kTarget, "Listening on {} failed: {}", addr->to_string(), err.message());
    // The transport's refusal of the address is named; an error of the operating system
    // has no text of its own in the message, and travels beside it as the reason.
    if (err.code == p2p::Errc::unsupported) co_return unexpected(SyncError::connection_failed(err.detail));
    co_return unexpected(SyncError::connection_failed_by_os(core::IoError::from_error_code(err.code)));
  }

  inbox_ = std::make_shared<Inbox>(ex, std::move(*pending_command_rx_));
  pending_command_rx_.reset();
  Inbox* inbox = inbox_.get();
  asio::co_spawn(ex,
                 Inbox::forward<NetworkCommand>(
                     inbox_, [inbox] { return inbox->commands.receive(); }, &Inbox::command, &Inbox::commands_closed,
                     &Inbox::command_taken),
                 asio::detached);
  asio::co_spawn(ex,
                 Inbox::forward<SyncSwarmEvent>(
                     inbox_, [b = behaviour_] { return b->next_event(); }, &Inbox::swarm_event, &Inbox::swarm_closed,
                     &Inbox::event_taken),
                 asio::detached);

  for (;;) {
    Inbox& in = *inbox_;
    while (!in.command && !in.swarm_event) {
      if (in.swarm_closed) {
        // Only our own close ends the swarm's events; nothing is left to serve.
        co_return unexpected(SyncError::connection_failed("the swarm has closed"));
      }
      co_await wait_signal(in.wake);
    }
    const bool take_command = in.command && (!in.swarm_event || (coin_() & 1) == 0);
    if (take_command) {
      NetworkCommand c = std::move(*in.command);
      in.command.reset();
      signal(in.command_taken);
      if (co_await handle_command(std::move(c))) break;
    } else {
      SyncSwarmEvent e = std::move(*in.swarm_event);
      in.swarm_event.reset();
      signal(in.event_taken);
      co_await handle_swarm_event(std::move(e));
    }
  }
  co_return NetworkOutcome{};
}

asio::awaitable<bool> NetworkService::handle_command(NetworkCommand command) {
  if (auto* send = std::get_if<NetworkCommand::SendRequest>(&command.value)) {
    const p2p::RequestId id = behaviour_->swarm().send_request(send->peer_id, std::move(send->request));
    pending_requests_.insert_or_assign(id, std::move(send->reply));
    co_return false;
  }
  if (auto* get = std::get_if<NetworkCommand::GetPeers>(&command.value)) {
    get->reply.send(peers_.snapshot());
    co_return false;
  }
  NARVO_LOG(Info, kTarget, "Network shutdown requested");
  co_return true;
}

asio::awaitable<void> NetworkService::handle_swarm_event(SyncSwarmEvent event) {
  using Ev = SyncSwarmEvents;
  if (auto* est = std::get_if<Ev::ConnectionEstablished>(&event)) {
    NARVO_LOG(Debug, kTarget, "Connection established with {}", est->peer.to_string());
    co_return;
  }
  if (auto* closed = std::get_if<Ev::ConnectionClosed>(&event)) {
    NARVO_LOG(Debug, kTarget, "Connection closed with {}", closed->peer.to_string());
    if (closed->num_established == 0) admitted_peers_.revoke(closed->peer);
    co_return;
  }
  if (auto* listen = std::get_if<Ev::NewListenAddr>(&event)) {
    NARVO_LOG(Info, kTarget, "Listening on {}", log::escaped(listen->address.to_string()));
    co_return;
  }
  for (auto& be : to_behaviour_events(std::move(event))) co_await handle_behaviour_event(std::move(be));
}

asio::awaitable<void> NetworkService::handle_behaviour_event(BehaviourEvent event) {
  if (auto* d = std::get_if<BehaviourEvent::Discovered>(&event.value)) {
    co_await handle_peer_discovered(std::move(*d));
  } else if (auto* x = std::get_if<BehaviourEvent::Expired>(&event.value)) {
    co_await handle_peer_expired(std::move(*x));
  } else if (auto* r = std::get_if<BehaviourEvent::InboundRequest>(&event.value)) {
    co_await handle_inbound_request(std::move(*r));
  } else if (auto* rr = std::get_if<BehaviourEvent::ResponseReceived>(&event.value)) {
    co_await handle_response(std::move(*rr));
  } else if (auto* of = std::get_if<BehaviourEvent::OutboundFailure>(&event.value)) {
    handle_outbound_failure(std::move(*of));
  } else if (auto* inf = std::get_if<BehaviourEvent::InboundFailure>(&event.value)) {
    // A peer can make its requests fail at will (asking and never reading): past ten a
    // minute these lines are summed up.
    NARVO_LOG_LIMITED(Warn, kTarget, "... and {} more responses not sent", "Failed to send response to {}",
                      inf->peer.to_string());
  }
}

asio::awaitable<void> NetworkService::handle_peer_discovered(BehaviourEvent::Discovered ev) {
  if (discovered_lines_.admit())
    NARVO_LOG(Info, kTarget, "Discovered peer: {} at {}", ev.peer_id.to_string(), debug_addresses(ev.addresses));
  peers_.insert_discovered(ev.peer_id, ev.addresses);
  SyncSwarm& swarm = behaviour_->swarm();
  for (const auto& a : ev.addresses) swarm.add_address(ev.peer_id, a);
  if (swarm.dial(ev.peer_id)) NARVO_LOG(Debug, kTarget, "Dialing peer {}", ev.peer_id.to_string());
  NetworkEvent out = NetworkEvent::PeerDiscovered{ev.peer_id};
  co_await send_event(std::move(out));
}

asio::awaitable<void> NetworkService::handle_peer_expired(BehaviourEvent::Expired ev) {
  if (expired_lines_.admit()) NARVO_LOG(Info, kTarget, "Peer expired: {}", ev.peer_id.to_string());
  peers_.remove(ev.peer_id);
  admitted_peers_.revoke(ev.peer_id);
  NetworkEvent out = NetworkEvent::PeerExpired{ev.peer_id};
  co_await send_event(std::move(out));
}

asio::awaitable<void> NetworkService::handle_inbound_request(BehaviourEvent::InboundRequest ev) {
  // The Debug form of a Handshake leaves its network_id out.
  NARVO_LOG(Debug, kTarget, "Request from {}: {}", ev.peer.to_string(), debug_string(ev.request));
  std::optional<SyncResponse> response;
  if (auto* hs = std::get_if<SyncRequest::Handshake>(&ev.request.value)) {
    response.emplace(co_await handle_handshake(ev.peer, std::move(*hs)));
  } else if (!admitted_peers_.contains(ev.peer)) {
    NARVO_LOG(Debug, kTarget, "Request from {} refused: no accepted handshake", ev.peer.to_string());
    response.emplace(SyncResponse::Error{kNotAdmitted});
    // The refusal is a few bytes: what was reserved for an answer goes back at once.
    ev.channel.take_reservation();
  } else if (std::holds_alternative<SyncRequest::GetIndex>(ev.request.value)) {
    asio::co_spawn(answer_workers_.executor(), index_job(store_, std::move(ev.channel), AnswerToken(cache_rest_)),
                   asio::detached);
    co_return;
  } else {
    auto& get = std::get<SyncRequest::GetChunks>(ev.request.value);
    asio::co_spawn(answer_workers_.executor(),
                   chunks_job(store_, std::move(get.hashes), std::move(ev.channel), AnswerToken(cache_rest_)),
                   asio::detached);
    co_return;
  }
  // A peer whose side of the exchange is gone loses the answer; the protocol reports that
  // as an inbound failure.
  behaviour_->swarm().send_response(std::move(ev.channel), std::move(*response));
}

asio::awaitable<SyncResponse> NetworkService::handle_handshake(const p2p::PeerId& peer,
                                                               SyncRequest::Handshake handshake) {
  if (handshake.network_id != self_.network_id) co_return SyncResponse::HandshakeRejected{"Network ID mismatch"};
  admitted_peers_.admit(peer);
  peers_.complete_handshake(peer, handshake.node_id, handshake.node_name);
  NetworkEvent out = NetworkEvent::PeerAuthenticated{peer, std::move(handshake.node_id), std::move(handshake.node_name)};
  co_await send_event(std::move(out));
  co_return SyncResponse::HandshakeOk{self_.node_id, self_.node_name};
}

asio::awaitable<void> NetworkService::handle_response(BehaviourEvent::ResponseReceived ev) {
  NARVO_LOG(Debug, kTarget, "Response from {}: {}", ev.peer.to_string(), debug_string(ev.response));
  if (auto* ok = std::get_if<SyncResponse::HandshakeOk>(&ev.response.value)) {
    peers_.complete_handshake(ev.peer, ok->node_id, ok->node_name);
    NetworkEvent out = NetworkEvent::PeerAuthenticated{ev.peer, ok->node_id, ok->node_name};
    co_await send_event(std::move(out));
  }
  auto it = pending_requests_.find(ev.request_id);
  if (it == pending_requests_.end()) co_return;
  OneshotSender<SyncResult> reply = std::move(it->second);
  pending_requests_.erase(it);
  reply.send(SyncResult(std::move(ev.response)));
}

void NetworkService::handle_outbound_failure(BehaviourEvent::OutboundFailure ev) {
  const std::string debug = ev.error.debug();
  NARVO_LOG_LIMITED(Warn, kTarget, "... and {} more requests failed", "Request to {} failed: {}", ev.peer.to_string(),
                    debug);
  auto it = pending_requests_.find(ev.request_id);
  if (it == pending_requests_.end()) return;
  OneshotSender<SyncResult> reply = std::move(it->second);
  pending_requests_.erase(it);
  reply.send(SyncResult(unexpected(SyncError::connection_failed(debug))));
}

asio::awaitable<void> NetworkService::send_event(NetworkEvent event) {
  // A daemon side that has gone away drops the event; handling goes on.
  (void)co_await event_tx_.send(std::move(event));
}

namespace {

asio::awaitable<NetworkOutcome> run_service(NodeIdentity self, std::shared_ptr<const core::StoreReader> store,
                                            Receiver<NetworkCommand> command_rx, Sender<NetworkEvent> event_tx,
                                            NetworkOptions options) {
  NetworkOutcome outcome;
  {
    NetworkService service(std::move(self), std::move(store), std::move(command_rx), std::move(event_tx),
                           std::move(options));
    outcome = co_await service.run();
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<NetworkOutcome> network_task(asio::any_io_executor executor, NodeIdentity self,
                                             std::shared_ptr<const core::StoreReader> store,
                                             Receiver<NetworkCommand> command_rx, Sender<NetworkEvent> event_tx,
                                             NetworkOptions options) {
  NetworkOutcome outcome = co_await asio::co_spawn(
      asio::make_strand(executor),
      run_service(std::move(self), std::move(store), std::move(command_rx), std::move(event_tx), std::move(options)),
      asio::use_awaitable);
  if (!outcome) NARVO_LOG(Warn, kTarget, "Network task error: {}", outcome.error().message());
  co_return outcome;
}

}  // namespace narvo::sync
