// The abusive-peer warning: once per peer per interval, a cap on lines per interval in
// all with a count of the lines left out, and peer-supplied text escaped.
#include "sync/src/p2p/abuse_log.h"

#include <gtest/gtest.h>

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

TEST_F(AbuseLogTest, OneWarningPerPeerPerIntervalAndABurstCapForAll) {
  AbuseLog abuse("narvo_sync::network", 60s, 3);
  const auto t0 = AbuseLog::Clock::now();
  EXPECT_TRUE(abuse.report_at(t0, "peerA", "session ended"));
  EXPECT_FALSE(abuse.report_at(t0 + 1s, "peerA", "budget exhausted"));  // the same peer again
  EXPECT_TRUE(abuse.report_at(t0 + 2s, "peerB", "session ended"));
  EXPECT_TRUE(abuse.report_at(t0 + 3s, "peerC", "session ended"));
  EXPECT_FALSE(abuse.report_at(t0 + 4s, "peerD", "session ended"));  // three lines this interval
  EXPECT_EQ(abuse.suppressed(), 1u);  // since the last line written
  // A new interval: peerA may be reported again, with the count of what was left out.
  EXPECT_TRUE(abuse.report_at(t0 + 61s, "peerA", "session ended"));
  auto l = taken();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_NE(l[0].find(" WARN narvo_sync::network: abusive peer peerA: session ended\n"), std::string::npos) << l[0];
  EXPECT_NE(l[1].find("abusive peer peerB: session ended (1 more suppressed)"), std::string::npos) << l[1];
  EXPECT_NE(l[3].find("abusive peer peerA: session ended (1 more suppressed)"), std::string::npos) << l[3];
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
