#include "sync/src/p2p/abuse_log.h"

#include <fmt/format.h>

#include "core/src/log.h"

namespace narvo::p2p {

AbuseLog::AbuseLog(std::string target, Clock::duration interval, std::size_t burst, std::size_t max_peers)
    : target_(std::move(target)), interval_(interval), burst_(burst == 0 ? 1 : burst), max_peers_(max_peers) {}

bool AbuseLog::report(std::string_view peer, std::string_view measure) {
  return report_at(Clock::now(), peer, measure);
}

bool AbuseLog::report_at(Clock::time_point now, std::string_view peer, std::string_view measure) {
  std::size_t carried = 0;
  {
    std::lock_guard lk(mu_);
    if (now - window_start_ >= interval_ || window_start_ == Clock::time_point{}) {
      window_start_ = now;
      in_window_ = 0;
    }
    std::string key(peer);
    auto it = last_.find(key);
    const bool peer_quiet = it == last_.end() || now - it->second >= interval_;
    if (!peer_quiet || in_window_ >= burst_) {
      ++suppressed_;
      return false;
    }
    if (it == last_.end()) {
      if (last_.size() >= max_peers_) last_.clear();
      last_.emplace(std::move(key), now);
    } else {
      it->second = now;
    }
    ++in_window_;
    carried = suppressed_;
    suppressed_ = 0;
  }
  if (carried > 0)
    NARVO_LOG(Warn, target_, "abusive peer {}: {} ({} more suppressed)", log::escaped(peer), log::escaped(measure),
              carried);
  else
    NARVO_LOG(Warn, target_, "abusive peer {}: {}", log::escaped(peer), log::escaped(measure));
  return true;
}

std::size_t AbuseLog::suppressed() const {
  std::lock_guard lk(mu_);
  return suppressed_;
}

}  // namespace narvo::p2p
