// AbuseLog: the one warning line for a remote peer against which the node takes a measure
// (a session ended for abuse, a budget exhausted, a flood cut off).
//
// report(peer, measure) writes "abusive peer {peer}: {measure}" at warn level, with both
// texts escaped (a peer id may come straight from a peer), at most once per `interval`
// for one peer and at most `burst` lines per interval in all; everything else is counted
// and the count of lines left out since the last line written is added to the next one
// ("(N more suppressed)"). The peers remembered are bounded (`max_peers`); when full, the table
// starts afresh.
//
// Threading: every member may be called from any thread (one mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace narvo::p2p {

class AbuseLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AbuseLog(std::string target, Clock::duration interval = std::chrono::minutes(1), std::size_t burst = 10,
                    std::size_t max_peers = 1024);

  // True when a line was written.
  bool report(std::string_view peer, std::string_view measure);
  // The same with an explicit time (tests).
  bool report_at(Clock::time_point now, std::string_view peer, std::string_view measure);

  // Lines left out since the last line written.
  std::size_t suppressed() const;

 private:
  const std::string target_;
  const Clock::duration interval_;
  const std::size_t burst_;
  const std::size_t max_peers_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace narvo::p2p
