#include "sync/src/mdns/service.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/src/line_limit.h"
#include "core/src/log.h"
#include "sync/src/mdns/dns.h"

namespace narvo::p2p::mdns {

namespace {

constexpr std::string_view kTarget = "narvo_sync::mdns";
constexpr std::string_view kMetaQueryName = "_services._dns-sd._udp.local";
constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// Answers go out at most this often; queries that arrive in between share the next one.
constexpr std::chrono::milliseconds kMinAnswerGap{200};
// The delay before a first query or an announcement is sent again.
constexpr std::chrono::milliseconds kRepeat{1000};
// Our answers are split so that no packet is larger than this (fits a plain Ethernet frame).
constexpr std::size_t kMaxPacketBytes = 1400;
constexpr std::size_t kReceiveBufferBytes = 65536;

using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string random_peer_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<std::size_t> len(32, 63);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(len(gen), ' ');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when `name` is "<something>.<service>".
bool is_instance_of(std::string_view name, std::string_view service) {
  return name.size() > service.size() + 1 && name[name.size() - service.size() - 1] == '.' &&
         names_equal(name.substr(name.size() - service.size()), service);
}

struct Interface {
  std::string name;
  asio::ip::address_v4 addr;
  bool loopback = false;
  bool multicast = false;
};

// Every IPv4 address of an interface that is up.
std::vector<Interface> list_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    Interface itf;
    itf.name = i->ifa_name != nullptr ? i->ifa_name : "";
    itf.addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    itf.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    itf.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(itf));
  }
  ::freeifaddrs(list);
  return out;
}

bool is_ip4(const Multiaddr& a, bool (*pred)(const std::vector<std::uint8_t>&)) {
  return !a.components().empty() && a.components()[0].proto == Proto::Ip4 && a.components()[0].value.size() == 4 &&
         pred(a.components()[0].value);
}
bool unspecified4(const std::vector<std::uint8_t>& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0; }
bool loopback4(const std::vector<std::uint8_t>& v) { return v[0] == 127; }
bool is_unspecified6(const Multiaddr& a) {
  if (a.components().empty() || a.components()[0].proto != Proto::Ip6) return false;
  const auto& v = a.components()[0].value;
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

Multiaddr replace_host(const Multiaddr& a, const asio::ip::address_v4& host) {
  Multiaddr out = Multiaddr().with(Multiaddr::ip4(host.to_bytes()));
  for (std::size_t i = 1; i < a.components().size(); ++i) out = out.with(a.components()[i]);
  return out;
}

struct PairKey {
  PeerId peer;
  Multiaddr addr;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    return std::hash<PeerId>()(k.peer) * 31 + std::hash<Multiaddr>()(k.addr);
  }
};
struct PairState {
  Clock::time_point expires;
  std::uint64_t seq = 0;  // order of first sight
  // The packet that first showed the pair, and its place in that packet's discoveries
  // (so a pair that ends within the packet that brought it is never reported at all).
  std::uint64_t packet = 0;
  std::size_t discovered_index = 0;
};

// A pair that changed, with the expiry of its record (Discovered only).
struct Change {
  PairKey key;
  Clock::time_point expires{};
};

// Groups changed pairs by peer, in the order of each peer's first pair.
std::vector<MdnsEvent> group_by_peer(MdnsEvent::Kind kind, const std::vector<std::optional<Change>>& pairs) {
  std::vector<MdnsEvent> out;
  for (const auto& p : pairs) {
    if (!p) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const MdnsEvent& e) { return e.peer_id == p->key.peer; });
    if (it == out.end()) {
      out.push_back(MdnsEvent{kind, p->key.peer, {}, {}});
      it = out.end() - 1;
    }
    it->addresses.push_back(p->key.addr);
    if (kind == MdnsEvent::Kind::Discovered) it->expires.push_back(p->expires);
  }
  return out;
}

// Warnings about one kind of measure against a flood: the first of each minute goes out,
// the others are summed up at the end of the minute.
constexpr std::chrono::seconds kFloodWarningGap{60};

}  // namespace

namespace detail {

// The service's state. Everything not marked otherwise is touched only on `strand_`.
class MdnsState : public std::enable_shared_from_this<MdnsState> {
 public:
  MdnsState(asio::any_io_executor ex, PeerId local, std::vector<Multiaddr> listen, MdnsConfig cfg)
      : strand_(asio::make_strand(ex)),
        socket_(strand_),
        query_timer_(strand_),
        expiry_timer_(strand_),
        wake_timer_(strand_),
        answer_timer_(strand_),
        retry_timer_(strand_),
        announce_timer_(strand_),
        interface_timer_(strand_),
        local_(std::move(local)),
        cfg_(std::move(cfg)),
        peer_name_(random_peer_name()),
        instance_name_(peer_name_ + "." + cfg_.service_name),
        listen_(std::move(listen)) {}

  // Called once by `create` before any coroutine runs, so nothing else touches the socket.
  std::error_code open() {
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (ec) return ec;
    // Not handed to child processes.
    ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
    socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
    int one = 1;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return {errno, std::system_category()};
    }
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), cfg_.port), ec);
    if (ec) return ec;
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return ec;
    socket_.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return ec;
    refresh_interfaces();
    return {};
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self]() { return self->receive_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->query_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->interface_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->expiry_loop(); }, asio::detached);
  }

  asio::awaitable<std::optional<MdnsEvent>> take_event() {
    while (pending_.empty() && !stopped_) {
      wake_timer_.expires_at(Clock::time_point::max());
      co_await wake_timer_.async_wait(kAsTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
    if (stopped_) co_return std::nullopt;
    MdnsEvent ev = std::move(pending_.front());
    pending_.pop_front();
    co_return ev;
  }

  void set_listen_addrs(std::vector<Multiaddr> listen) {
    if (stopped_ || listen == listen_) return;
    listen_ = std::move(listen);
    announce();
  }

  void add_listen_addr(Multiaddr a) {
    if (stopped_ || std::find(listen_.begin(), listen_.end(), a) != listen_.end()) return;
    listen_.push_back(std::move(a));
    announce();
  }

  std::vector<std::pair<Multiaddr, Clock::time_point>> records_of(const PeerId& peer) const {
    std::vector<std::tuple<std::uint64_t, Multiaddr, Clock::time_point>> found;
    {
      std::lock_guard lock(table_mutex_);
      auto p = per_peer_.find(peer);
      if (p == per_peer_.end()) return {};
      for (const PairKey* key : p->second) {
        const PairState& st = table_.at(*key);
        found.emplace_back(st.seq, key->addr, st.expires);
      }
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::pair<Multiaddr, Clock::time_point>> out;
    out.reserve(found.size());
    for (auto& f : found) out.emplace_back(std::move(std::get<1>(f)), std::get<2>(f));
    return out;
  }

  std::vector<Multiaddr> addresses_of(const PeerId& peer) const {
    std::vector<Multiaddr> out;
    for (auto& r : records_of(peer)) out.push_back(std::move(r.first));
    return out;
  }

  std::size_t record_count() const {
    std::lock_guard lock(table_mutex_);
    return table_.size();
  }

  // A state that is destroyed without having been shut down belongs to a runtime that was
  // torn down unfinished (its threads stopped, then its pending work destroyed, this
  // service's strand with it, so the shutdown posted by stop() never ran): the goodbye still
  // goes out, so that peers forget us now instead of when our records run out. No handler of
  // the strand can run any more: each of them holds a reference to this state.
  ~MdnsState() {
    if (!stopped_ && cfg_.send_goodbye && socket_.is_open()) send_answer(0);
  }

  void shutdown() {
    if (stopped_) return;
    if (cfg_.send_goodbye) send_answer(0);
    stopped_ = true;
    std::error_code ec;
    socket_.close(ec);
    query_timer_.cancel();
    expiry_timer_.cancel();
    wake_timer_.cancel();
    answer_timer_.cancel();
    retry_timer_.cancel();
    announce_timer_.cancel();
    interface_timer_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;
  const std::string& peer_name() const { return peer_name_; }

 private:
  asio::awaitable<void> receive_loop() {
    std::vector<std::uint8_t> buf(kReceiveBufferBytes);
    asio::ip::udp::endpoint sender;
    while (!stopped_) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), sender, kAsTuple);
      if (stopped_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        NARVO_LOG(Debug, kTarget, "mDNS receive failed: {}", ec.message());
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        co_await retry_timer_.async_wait(kAsTuple);
        continue;
      }
      handle_packet(std::span<const std::uint8_t>(buf.data(), n), sender);
    }
  }

  // The first query is repeated after a second, so one lost datagram does not hide the
  // peers until the next interval; then one query per interval.
  asio::awaitable<void> query_loop() {
    bool first = true;
    while (!stopped_) {
      if (refresh_interfaces() && !first) announce();
      send_query();
      query_timer_.expires_after(first ? std::min<std::chrono::milliseconds>(kRepeat, cfg_.query_interval)
                                       : cfg_.query_interval);
      first = false;
      co_await query_timer_.async_wait(kAsTuple);
    }
  }

  asio::awaitable<void> expiry_loop() {
    while (!stopped_) {
      expiry_timer_.expires_at(earliest_expiry());
      co_await expiry_timer_.async_wait(kAsTuple);
      if (stopped_) break;
      expire_due(Clock::now());
    }
  }

  // Joins the group on interfaces not joined yet.
  // Reads the interfaces again and joins the group on those not joined yet (an address
  // that went away is forgotten, so it is joined again should it come back). Returns
  // whether the set of interface addresses changed.
  bool refresh_interfaces() {
    std::vector<Interface> now = list_interfaces();
    auto addrs_of = [](const std::vector<Interface>& v) {
      std::set<std::pair<std::string, std::uint32_t>> out;
      for (const Interface& itf : v) out.emplace(itf.name, itf.addr.to_uint());
      return out;
    };
    const bool changed = addrs_of(now) != addrs_of(interfaces_);
    interfaces_ = std::move(now);
    for (auto it = joined_.begin(); it != joined_.end();) {
      const bool present = std::any_of(interfaces_.begin(), interfaces_.end(),
                                       [&](const Interface& itf) { return itf.multicast && itf.addr.to_uint() == *it; });
      it = present ? std::next(it) : joined_.erase(it);
    }
    for (const Interface& itf : interfaces_) {
      if (!itf.multicast || joined_.count(itf.addr.to_uint()) != 0) continue;
      std::error_code ec;
      socket_.set_option(asio::ip::multicast::join_group(cfg_.group, itf.addr), ec);
      if (ec && ec != std::errc::address_in_use) {
        NARVO_LOG(Debug, kTarget, "mDNS cannot join {} on {}: {}", cfg_.group.to_string(),
                  narvo::log::escaped(itf.name), ec.message());
        continue;
      }
      joined_.insert(itf.addr.to_uint());
    }
    return changed;
  }

  // Watches the interfaces: a new or changed address is asked on and announced at once
  // instead of at the next query.
  asio::awaitable<void> interface_loop() {
    while (!stopped_) {
      interface_timer_.expires_after(cfg_.interface_poll_interval);
      co_await interface_timer_.async_wait(kAsTuple);
      if (stopped_) break;
      if (refresh_interfaces()) {
        NARVO_LOG(Debug, kTarget, "mDNS: network interfaces changed");
        send_query();
        announce();
      }
    }
  }

  void send_to_group(const Interface& itf, const std::vector<std::uint8_t>& packet) {
    std::error_code ec;
    socket_.set_option(asio::ip::multicast::outbound_interface(itf.addr), ec);
    if (!ec) socket_.send_to(asio::buffer(packet), asio::ip::udp::endpoint(cfg_.group, cfg_.port), 0, ec);
    if (ec) {
      NARVO_LOG(Debug, kTarget, "mDNS send on {} failed: {}", narvo::log::escaped(itf.name), ec.message());
    }
  }

  void send_query() {
    Message q;
    q.questions.push_back(Question{cfg_.service_name, static_cast<std::uint16_t>(RecordType::Ptr), kClassIn, false});
    auto packet = write_message(q);
    if (!packet) {
      NARVO_LOG(Warn, kTarget, "mDNS query not sent: {}", dns_error_message(packet.error()));
      return;
    }
    for (const Interface& itf : interfaces_) {
      if (itf.multicast) send_to_group(itf, *packet);
    }
  }

  // The addresses announced to peers reached through an interface: a 0.0.0.0 listen
  // address stands for every interface address; loopback ones only reach local peers.
  std::vector<Multiaddr> announced_addrs(bool to_loopback) const {
    std::vector<Multiaddr> out;
    auto add = [&](Multiaddr a) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    };
    for (const Multiaddr& l : listen_) {
      if (is_ip4(l, unspecified4)) {
        for (const Interface& itf : interfaces_) {
          if (itf.loopback && !to_loopback) continue;
          add(replace_host(l, itf.addr));
        }
      } else if (is_ip4(l, loopback4)) {
        if (to_loopback) add(l);
      } else if (!is_unspecified6(l) && !l.empty()) {
        add(l);
      }
    }
    return out;
  }

  // Our answer: the PTR record, and the TXT records split over as many packets as needed.
  // A direct answer to a one-shot querier carries its id and questions and no cache-flush
  // bits (such a querier is no mDNS cache).
  std::vector<std::vector<std::uint8_t>> build_answers(std::uint32_t ttl, bool to_loopback, std::uint16_t id = 0,
                                                       const std::vector<Question>& echo = {},
                                                       bool direct = false) const {
    const std::vector<Multiaddr> addrs = announced_addrs(to_loopback);
    std::vector<std::vector<std::uint8_t>> packets;
    if (addrs.empty()) return packets;
    auto fresh = [&] {
      Message m;
      m.id = id;
      m.flags = kFlagResponse | kFlagAuthoritative;
      m.questions = echo;
      m.answers.push_back(ResourceRecord{cfg_.service_name, static_cast<std::uint16_t>(RecordType::Ptr), kClassIn,
                                         false, ttl, PtrData{instance_name_}});
      return m;
    };
    Message m = fresh();
    std::vector<std::uint8_t> last_fit;
    for (const Multiaddr& a : addrs) {
      const std::string txt = std::string(kDnsaddrPrefix) + a.with(Multiaddr::p2p(local_)).to_string();
      if (txt.size() > 255) continue;  // cannot be a TXT string
      m.additionals.push_back(ResourceRecord{instance_name_, static_cast<std::uint16_t>(RecordType::Txt), kClassIn,
                                             !direct, ttl, TxtData{{txt}}});
      auto bytes = write_message(m);
      if (!bytes) {
        NARVO_LOG(Warn, kTarget, "mDNS answer not built: {}", dns_error_message(bytes.error()));
        return {};
      }
      if (bytes->size() > kMaxPacketBytes && m.additionals.size() > 1) {
        packets.push_back(std::move(last_fit));
        ResourceRecord rr = std::move(m.additionals.back());
        m = fresh();
        m.additionals.push_back(std::move(rr));
        bytes = write_message(m);
        if (!bytes) return {};
      }
      last_fit = std::move(*bytes);
    }
    if (!last_fit.empty()) packets.push_back(std::move(last_fit));
    return packets;
  }

  void send_answer(std::uint32_t ttl) {
    for (const Interface& itf : interfaces_) {
      if (!itf.multicast) continue;
      for (const auto& packet : build_answers(ttl, itf.loopback)) send_to_group(itf, packet);
    }
  }

  // Unasked answers after our addresses changed, so peers that already asked learn them
  // now: one at once and one a second later (against a lost datagram).
  void announce() {
    request_answer();
    if (announce_scheduled_) return;
    announce_scheduled_ = true;
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self]() -> asio::awaitable<void> {
          self->announce_timer_.expires_after(kRepeat);
          co_await self->announce_timer_.async_wait(kAsTuple);
          self->announce_scheduled_ = false;
          self->request_answer();
        },
        asio::detached);
  }

  // Multicasts our answer now, or once the minimum gap since the last one has passed.
  void request_answer() {
    if (stopped_ || answer_scheduled_) return;
    const auto now = Clock::now();
    if (now - last_answer_ >= kMinAnswerGap) {
      last_answer_ = now;
      send_answer(ttl_seconds());
      return;
    }
    answer_scheduled_ = true;
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self]() -> asio::awaitable<void> {
          self->answer_timer_.expires_at(self->last_answer_ + kMinAnswerGap);
          co_await self->answer_timer_.async_wait(kAsTuple);
          self->answer_scheduled_ = false;
          if (self->stopped_) co_return;
          self->last_answer_ = Clock::now();
          self->send_answer(self->ttl_seconds());
        },
        asio::detached);
  }

  std::uint32_t ttl_seconds() const {
    const auto s = cfg_.ttl.count();
    return s <= 0 ? 1u : static_cast<std::uint32_t>(std::min<std::int64_t>(s, 0x7fffffff));
  }

  void handle_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& sender) {
    auto msg = parse_message(packet);
    if (!msg) {
      NARVO_LOG(Trace, kTarget, "mDNS packet from {} dropped: {}", sender.address().to_string(),
                dns_error_message(msg.error()));
      return;
    }
    if (msg->is_response()) {
      handle_response(*msg, sender);
    } else {
      handle_query(*msg, sender);
    }
  }

  void handle_query(const Message& q, const asio::ip::udp::endpoint& sender) {
    bool asked = false;
    bool meta_asked = false;
    std::vector<Question> echo;
    for (const Question& question : q.questions) {
      const bool ptr_or_any = question.type == static_cast<std::uint16_t>(RecordType::Ptr) ||
                              question.type == static_cast<std::uint16_t>(RecordType::Any);
      const bool txt_or_any = question.type == static_cast<std::uint16_t>(RecordType::Txt) ||
                              question.type == static_cast<std::uint16_t>(RecordType::Any);
      if ((ptr_or_any && names_equal(question.name, cfg_.service_name)) ||
          (txt_or_any && names_equal(question.name, instance_name_))) {
        asked = true;
        if (echo.size() < 4) echo.push_back(question);  // a direct answer repeats a few, not all
      } else if (ptr_or_any && names_equal(question.name, kMetaQueryName)) {
        meta_asked = true;
      }
    }
    if (meta_asked) answer_meta_query();
    if (!asked) return;
    if (sender.port() != cfg_.port) {
      // A one-shot querier that does not listen on the mDNS port: it gets the answer
      // directly, with its id and questions (the ttl is kept short for such caches).
      const bool loop = sender.address().is_v4() && sender.address().to_v4().to_bytes()[0] == 127;
      for (const auto& packet : build_answers(std::min<std::uint32_t>(ttl_seconds(), 10), loop, q.id, echo, true)) {
        std::error_code ec;
        socket_.send_to(asio::buffer(packet), sender, 0, ec);
      }
      return;
    }
    request_answer();
  }

  // At most one answer per gap; a meta query missed in between is of no consequence.
  void answer_meta_query() {
    const auto now = Clock::now();
    if (now - last_meta_answer_ < kMinAnswerGap) return;
    last_meta_answer_ = now;
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers.push_back(ResourceRecord{std::string(kMetaQueryName), static_cast<std::uint16_t>(RecordType::Ptr),
                                       kClassIn, false, ttl_seconds(), PtrData{cfg_.service_name}});
    auto packet = write_message(m);
    if (!packet) return;
    for (const Interface& itf : interfaces_) {
      if (itf.multicast) send_to_group(itf, *packet);
    }
  }

  void handle_response(const Message& m, const asio::ip::udp::endpoint& sender) {
    // PTR records of the service: a TXT record of an instance lives no longer than the
    // instance's PTR record in the same packet (a goodbye may carry TTL 0 on the PTR only).
    std::map<std::string, std::uint32_t> ptr_ttl;
    auto each_record = [&](auto&& fn) {
      for (const ResourceRecord& rr : m.answers) fn(rr);
      for (const ResourceRecord& rr : m.additionals) fn(rr);
    };
    each_record([&](const ResourceRecord& rr) {
      const auto* ptr = std::get_if<PtrData>(&rr.data);
      if (rr.type != static_cast<std::uint16_t>(RecordType::Ptr) || ptr == nullptr ||
          !names_equal(rr.name, cfg_.service_name)) {
        return;
      }
      auto [it, inserted] = ptr_ttl.emplace(lower(ptr->target), rr.ttl);
      if (!inserted) it->second = std::min(it->second, rr.ttl);
    });

    const auto now = Clock::now();
    ++packet_;
    std::vector<std::optional<Change>> discovered;
    std::vector<std::optional<Change>> expired;
    each_record([&](const ResourceRecord& rr) {
      const auto* txt = std::get_if<TxtData>(&rr.data);
      if (rr.type != static_cast<std::uint16_t>(RecordType::Txt) || txt == nullptr ||
          !is_instance_of(rr.name, cfg_.service_name)) {
        return;
      }
      std::uint32_t ttl = rr.ttl;
      if (auto it = ptr_ttl.find(lower(rr.name)); it != ptr_ttl.end()) ttl = std::min(ttl, it->second);
      for (const std::string& s : txt->strings) {
        // TXT attribute keys are case-insensitive.
        const std::string_view attr(s);
        if (attr.size() <= kDnsaddrPrefix.size() || !names_equal(attr.substr(0, kDnsaddrPrefix.size()), kDnsaddrPrefix)) {
          continue;
        }
        auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
        if (!addr) {
          NARVO_LOG(Trace, kTarget, "mDNS address {} ignored: {}", narvo::log::escaped(s), addr.error().message());
          continue;
        }
        auto peer = addr->peer_id();
        if (!peer || *peer == local_) continue;
        Multiaddr transport = addr->without_peer_id();
        if (transport.empty()) continue;
        observe(PairKey{std::move(*peer), std::move(transport)}, ttl, now, discovered, expired, sender);
      }
    });
    emit(MdnsEvent::Kind::Discovered, discovered);
    emit(MdnsEvent::Kind::Expired, expired);
  }

  std::chrono::seconds capped_ttl(std::uint32_t ttl) const {
    const auto cap = std::max<std::int64_t>(cfg_.max_record_ttl.count(), 1);
    return std::chrono::seconds(std::min<std::int64_t>(ttl, cap));
  }

  void observe(PairKey key, std::uint32_t ttl, Clock::time_point now, std::vector<std::optional<Change>>& discovered,
               std::vector<std::optional<Change>>& expired, const asio::ip::udp::endpoint& sender) {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(key);
    if (ttl == 0) {
      if (it != table_.end()) end_pair_locked(it, discovered, expired);
      return;
    }
    const auto expires = now + capped_ttl(ttl);
    if (it != table_.end()) {
      by_expiry_.erase({it->second.expires, it->second.seq});
      it->second.expires = expires;
      by_expiry_.emplace(std::pair{expires, it->second.seq}, &it->first);
      if (it->second.packet == packet_ && discovered[it->second.discovered_index]) {
        discovered[it->second.discovered_index]->expires = expires;
      }
      return;
    }
    if (cfg_.max_addresses == 0 || cfg_.max_addresses_per_peer == 0) return;
    // Room first: the peer's own pair closest to expiry when the peer is at its bound,
    // else the table's pair closest to expiry when the table is full.
    if (auto p = per_peer_.find(key.peer); p != per_peer_.end() && p->second.size() >= cfg_.max_addresses_per_peer) {
      const PairKey* oldest = *std::min_element(p->second.begin(), p->second.end(), [&](const PairKey* a, const PairKey* b) {
        const PairState& sa = table_.at(*a);
        const PairState& sb = table_.at(*b);
        return std::pair{sa.expires, sa.seq} < std::pair{sb.expires, sb.seq};
      });
      flood_measure(peer_bound_lines_, "mDNS peer at its address bound: evicting its address closest to expiry", key.peer, sender);
      end_pair_locked(table_.find(*oldest), discovered, expired);
    } else if (table_.size() >= cfg_.max_addresses) {
      flood_measure(table_full_lines_, "mDNS table full: evicting the address closest to expiry", key.peer, sender);
      end_pair_locked(table_.find(*by_expiry_.begin()->second), discovered, expired);
    }
    const std::uint64_t seq = next_seq_++;
    auto [ins, inserted] = table_.emplace(std::move(key), PairState{expires, seq, packet_, discovered.size()});
    (void)inserted;
    by_expiry_.emplace(std::pair{expires, seq}, &ins->first);
    per_peer_[ins->first.peer].push_back(&ins->first);
    discovered.push_back(Change{ins->first, expires});
    if (expires < expiry_timer_.expiry()) expiry_timer_.cancel();  // the sweep must wake earlier
  }

  // Removes a pair from the table. A pair that the current packet brought is dropped from
  // its discoveries (nobody heard of it); any other is reported as expired.
  void end_pair_locked(std::unordered_map<PairKey, PairState, PairKeyHash>::iterator it,
                       std::vector<std::optional<Change>>& discovered, std::vector<std::optional<Change>>& expired) {
    if (it->second.packet == packet_ && discovered[it->second.discovered_index]) {
      discovered[it->second.discovered_index].reset();
    } else {
      expired.push_back(Change{it->first, {}});
    }
    erase_locked(it);
  }

  void erase_locked(std::unordered_map<PairKey, PairState, PairKeyHash>::iterator it) {
    by_expiry_.erase({it->second.expires, it->second.seq});
    auto p = per_peer_.find(it->first.peer);
    std::erase(p->second, &it->first);
    if (p->second.empty()) per_peer_.erase(p);
    table_.erase(it);
  }

  // One warning a minute about a measure taken against a flood, naming the sender of the
  // packet that caused it; the others of the minute are summed up.
  static void flood_measure(narvo::log::LineLimit& lines, std::string_view what, const PeerId& peer,
                            const asio::ip::udp::endpoint& sender) {
    if (!lines.admit()) return;
    NARVO_LOG(Warn, kTarget, "{} (peer {} from {})", what, narvo::log::escaped(peer.to_string()),
              narvo::log::escaped(sender.address().to_string()));
  }

  Clock::time_point earliest_expiry() {
    std::lock_guard lock(table_mutex_);
    return by_expiry_.empty() ? Clock::time_point::max() : by_expiry_.begin()->first.first;
  }

  void expire_due(Clock::time_point now) {
    std::vector<std::pair<std::uint64_t, PairKey>> due;
    {
      std::lock_guard lock(table_mutex_);
      while (!by_expiry_.empty() && by_expiry_.begin()->first.first <= now) {
        auto it = table_.find(*by_expiry_.begin()->second);
        due.emplace_back(it->second.seq, it->first);
        erase_locked(it);
      }
    }
    // Reported in the order first seen.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::optional<Change>> pairs;
    pairs.reserve(due.size());
    for (auto& d : due) pairs.push_back(Change{std::move(d.second), {}});
    emit(MdnsEvent::Kind::Expired, pairs);
  }

  void emit(MdnsEvent::Kind kind, const std::vector<std::optional<Change>>& pairs) {
    bool any = false;
    for (MdnsEvent& ev : group_by_peer(kind, pairs)) {
      NARVO_LOG(Debug, kTarget, "mDNS {} {} ({} addresses)",
                kind == MdnsEvent::Kind::Discovered ? "discovered" : "expired", ev.peer_id.to_string(),
                ev.addresses.size());
      if (pending_.size() >= cfg_.max_queued_events) {
        // Made-up peers can fill the queue as fast as they send: one warning a minute,
        // the others summed up.
        if (queue_full_lines_.admit()) NARVO_LOG(Warn, kTarget, "mDNS event queue full: oldest event dropped");
        pending_.pop_front();
      }
      pending_.push_back(std::move(ev));
      any = true;
    }
    if (any) wake_timer_.cancel();
  }

  asio::ip::udp::socket socket_;
  asio::steady_timer query_timer_;
  asio::steady_timer expiry_timer_;
  asio::steady_timer wake_timer_;    // next_event's wait: cancelled when an event is queued
  asio::steady_timer answer_timer_;  // a deferred answer
  asio::steady_timer retry_timer_;   // pause after a receive error
  asio::steady_timer announce_timer_;  // the repeat of an announcement
  asio::steady_timer interface_timer_;

  const PeerId local_;
  const MdnsConfig cfg_;
  const std::string peer_name_;
  const std::string instance_name_;  // <peer name>.<service name>

  std::vector<Multiaddr> listen_;
  std::vector<Interface> interfaces_;
  std::set<std::uint32_t> joined_;
  bool stopped_ = false;
  bool answer_scheduled_ = false;
  bool announce_scheduled_ = false;
  Clock::time_point last_answer_{};
  Clock::time_point last_meta_answer_{};
  std::deque<MdnsEvent> pending_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t packet_ = 0;  // responses read so far
  narvo::log::LineLimit table_full_lines_{narvo::log::Level::Warn, std::string(kTarget),
                                          "... and {} more evictions from the full mDNS table", kFloodWarningGap, 1};
  narvo::log::LineLimit peer_bound_lines_{narvo::log::Level::Warn, std::string(kTarget),
                                          "... and {} more evictions of mDNS peers over their address bound",
                                          kFloodWarningGap, 1};
  narvo::log::LineLimit queue_full_lines_{narvo::log::Level::Warn, std::string(kTarget),
                                          "... and {} more mDNS events dropped from the full queue", kFloodWarningGap, 1};

  // Written on the strand; read by records_of from any thread. Every pair is in `table_`,
  // in `by_expiry_` (ordered by expiry, then first sight) and in its peer's `per_peer_`
  // list; the last two point at the keys inside `table_`, whose nodes never move.
  mutable std::mutex table_mutex_;
  std::unordered_map<PairKey, PairState, PairKeyHash> table_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, const PairKey*> by_expiry_;
  std::unordered_map<PeerId, std::vector<const PairKey*>> per_peer_;
};

}  // namespace detail

Expected<MdnsService, std::error_code> MdnsService::create(asio::any_io_executor executor, PeerId local_peer_id,
                                                                 std::vector<Multiaddr> listen_addrs,
                                                                 MdnsConfig config) {
  auto state = std::make_shared<detail::MdnsState>(std::move(executor), std::move(local_peer_id),
                                                   std::move(listen_addrs), std::move(config));
  if (std::error_code ec = state->open()) return unexpected(ec);
  state->start();
  return MdnsService(std::move(state));
}

MdnsService& MdnsService::operator=(MdnsService&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

MdnsService::~MdnsService() { stop(); }

asio::awaitable<std::optional<MdnsEvent>> MdnsService::next_event() {
  std::shared_ptr<detail::MdnsState> state = state_;
  if (!state) co_return std::nullopt;
  // The wait runs on the service's strand; its result comes back on the caller's executor.
  // (No temporaries live across the suspension: g++ 12 may destroy those twice when the
  // frame is destroyed while suspended.)
  auto take = [state]() { return state->take_event(); };
  auto spawned = asio::co_spawn(state->strand_, std::move(take), asio::use_awaitable);
  std::optional<MdnsEvent> ev = co_await std::move(spawned);
  co_return ev;
}

void MdnsService::add_listen_addr(Multiaddr listen_addr) {
  if (!state_) return;
  asio::dispatch(state_->strand_, [state = state_, a = std::move(listen_addr)]() mutable {
    state->add_listen_addr(std::move(a));
  });
}

void MdnsService::set_listen_addrs(std::vector<Multiaddr> listen_addrs) {
  if (!state_) return;
  asio::dispatch(state_->strand_, [state = state_, addrs = std::move(listen_addrs)]() mutable {
    state->set_listen_addrs(std::move(addrs));
  });
}

std::vector<Multiaddr> MdnsService::addresses_of(const PeerId& peer) const {
  if (!state_) return {};
  return state_->addresses_of(peer);
}

std::vector<std::pair<Multiaddr, std::chrono::steady_clock::time_point>> MdnsService::records_of(
    const PeerId& peer) const {
  if (!state_) return {};
  return state_->records_of(peer);
}

std::size_t MdnsService::record_count() const { return state_ ? state_->record_count() : 0; }

const std::string& MdnsService::peer_name() const {
  static const std::string kNone;
  return state_ ? state_->peer_name() : kNone;
}

void MdnsService::stop() {
  if (!state_) return;
  asio::dispatch(state_->strand_, [state = state_]() { state->shutdown(); });
}

}  // namespace narvo::p2p::mdns
