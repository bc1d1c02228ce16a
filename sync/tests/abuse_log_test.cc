// The abusive-peer warning: once per peer per interval, a cap on lines per interval in
// all with one line summing up those left out, and peer-supplied text escaped.
#include "sync/src/p2p/abuse_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/log.h"

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;

std::mutex lines_mu;
std::vector<std::string> lines;

class AbuseLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = log::install(std::make_unique<log::Subscriber>(log::Filter::parse("warn"), false, [](std::string_view l) {
      std::lock_guard lk(lines_mu);
      lines.emplace_back(l);
    }));
    ASSERT_TRUE(r.has_value());
  }
  void SetUp() override {
    std::lock_guard lk(lines_mu);
    lines.clear();
  }
  static std::vector<std::string> taken() {
    std::lock_guard lk(lines_mu);
    return lines;
  }
};

// A clock the test moves by hand.
std::atomic<log::LimitClock::rep> ticks{std::chrono::duration_cast<log::LimitClock::duration>(10h).count()};
log::LimitClock::time_point manual_now() { return log::LimitClock::time_point(log::LimitClock::duration(ticks.load())); }
void pass(log::LimitClock::duration d) { ticks += d.count(); }

TEST_F(AbuseLogTest, OneWarningPerPeerPerIntervalAndABurstCapForAll) {
  AbuseLog abuse("narvo_sync::network", 60s, 3, 1024, manual_now);
  EXPECT_TRUE(abuse.report("peerA", "session ended"));
  pass(1s);
  EXPECT_FALSE(abuse.report("peerA", "budget exhausted"));  // the same peer again
  EXPECT_TRUE(abuse.report("peerB", "session ended"));
  EXPECT_TRUE(abuse.report("peerC", "session ended"));
  EXPECT_FALSE(abuse.report("peerD", "session ended"));  // three lines this interval
  // A new interval: what was left out is summed up, and peerA may be reported again.
  pass(61s);
  EXPECT_TRUE(abuse.report("peerA", "session ended"));
  auto l = taken();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_NE(l[0].find(" WARN narvo_sync::network: abusive peer peerA: session ended\n"), std::string::npos) << l[0];
  EXPECT_NE(l[1].find("abusive peer peerB: session ended\n"), std::string::npos) << l[1];
  EXPECT_NE(l[3].find("... and 2 more warnings of abusive peers\n"), std::string::npos) << l[3];
  EXPECT_NE(l[4].find("abusive peer peerA: session ended\n"), std::string::npos) << l[4];
}

TEST_F(AbuseLogTest, PeerSuppliedTextIsEscaped) {
  AbuseLog abuse("narvo_sync::network");
  abuse.report("evil\n2026-01-01 ERROR forged\x1b[31m", "flood");
  auto l = taken();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].find('\x1b'), std::string::npos);
  EXPECT_NE(l[0].find("abusive peer evil\\n2026-01-01 ERROR forged\\x1b[31m: flood\n"), std::string::npos) << l[0];
}

}  // namespace
}  // namespace narvo::p2p
