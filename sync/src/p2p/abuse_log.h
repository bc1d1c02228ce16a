// AbuseLog: the one warning line for a remote peer against which the node takes a measure
// (a session ended for abuse, a budget exhausted, a flood cut off).
//
// report(peer, measure) writes "abusive peer {peer}: {measure}" at warn level, with both
// texts escaped (a peer id may come straight from a peer), at most once per `interval`
// for one peer and at most `burst` lines per interval in all (a LineLimit); everything
// else is left out and summed up by the limit ("... and N more warnings of abusive
// peers"). The peers remembered are bounded (`max_peers`); when full, the table starts
// afresh. The time is the limit's clock (`now`; null: the process's limit clock).
//
// Threading: every member may be called from any thread (one mutex, taken before the
// limit's own).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/line_limit.h"

namespace narvo::p2p {

class AbuseLog {
 public:
  using Clock = log::LimitClock;

  explicit AbuseLog(std::string target, Clock::duration interval = std::chrono::minutes(1), std::size_t burst = 10,
                    std::size_t max_peers = 1024, log::LimitNow now = nullptr);

  // True when a line was written.
  bool report(std::string_view peer, std::string_view measure);

 private:
  const std::string target_;
  const Clock::duration interval_;
  const std::size_t max_peers_;
  std::mutex mu_;  // guards last_
  std::unordered_map<std::string, Clock::time_point> last_;
  log::LineLimit lines_;
};

}  // namespace narvo::p2p
