/*
 * Writes a warning for a peer only when two checks pass: its own per-peer interval has passed, and
 * the shared LineLimit admits a line. It then remembers when that peer was last written.
 */
#include "sync/src/p2p/abuse_log.h"

#include <fmt/format.h>

#include "core/src/log.h"

namespace narvo::p2p {

AbuseLog::AbuseLog(std::string target, Clock::duration interval, std::size_t burst, std::size_t max_peers,
                   log::LimitNow now)
    : target_(std::move(target)),
      interval_(interval),
      max_peers_(max_peers),
      lines_(log::Level::Warn, target_, "... and {} more warnings of abusive peers", interval, burst == 0 ? 1 : burst,
             now) {}

bool AbuseLog::report(std::string_view peer, std::string_view measure) {
  std::lock_guard lk(mu_);
  const Clock::time_point now = lines_.now();
  std::string key(peer);
  auto it = last_.find(key);
  // A peer reported again within the interval is counted as left out, so the limit's summary line
  // includes it.
  if (it != last_.end() && now - it->second < interval_) {
    lines_.leave_out();
    return false;
  }
  // Only a written line updates the peer's time, so a peer refused by the overall limit can be
  // written on its next report.
  if (!lines_.admit()) return false;
  if (it == last_.end()) {
    // At max_peers the whole table is dropped, so earlier peers may be written again before their
    // interval ends.
    if (last_.size() >= max_peers_) last_.clear();
    last_.emplace(std::move(key), now);
  } else {
    it->second = now;
  }
  NARVO_LOG(Warn, target_, "abusive peer {}: {}", log::escaped(peer), log::escaped(measure));
  return true;
}

}  // namespace narvo::p2p
