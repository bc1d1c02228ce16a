/*
 * Checks parse_pid against a table of PID file contents, each expecting a number or nothing, then
 * checks that is_narvo_node_process answers false for the test's own process, its parent, process
 * 1, 0 and the largest 32-bit value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "node/src/pid_file.h"

namespace {

using narvo::node::parse_pid;

struct Case {
  std::string content;
  std::optional<std::uint32_t> pid;
};

TEST(PidFile, ParsesLeniently) {
  // Surrounding white space, including Unicode white space, and one leading plus sign are
  // accepted. Values above 4294967295, any minus sign, doubled signs, inner characters, invalid
  // UTF-8 or full-width digits give nothing.
  const Case cases[] = {
      {"1234", 1234},
      {"1234\n", 1234},
      {"  1234 \t", 1234},
      {"\r\n1234\r\n", 1234},
      {"\xc2\xa0" "1234\xe3\x80\x80", 1234},  // Unicode white space
      {"+1234", 1234},
      {"0", 0},
      {"0001234", 1234},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"12 34", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"12\xff", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit is no digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.content), c.pid) << c.content;
}

TEST(PidFile, OnlyLiveProcessesOfThisProgramOtherThanTheCallerCount) {
  // This test binary is not narvo-node, and the caller never counts as the daemon.
  EXPECT_FALSE(narvo::node::is_narvo_node_process(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(narvo::node::is_narvo_node_process(static_cast<std::uint32_t>(::getppid())));
  EXPECT_FALSE(narvo::node::is_narvo_node_process(1));
  EXPECT_FALSE(narvo::node::is_narvo_node_process(0));
  EXPECT_FALSE(narvo::node::is_narvo_node_process(4294967295u));
}

}  // namespace
