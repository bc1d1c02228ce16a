// The process's logging set-up: settings from the environment, and the storage engine's
// records passing the same filter with their own targets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/src/log.h"
#include "node/src/logging.h"

namespace {

using narvo::node::log_settings;

TEST(LogSettings, FromTheTwoVariables) {
  struct Case {
    const char* narvo_log;
    const char* no_color;
    std::string directives;
    bool ansi;
  };
  const Case cases[] = {
      {nullptr, nullptr, "narvo=info", true},
      {"", nullptr, "", true},
      {"vosk=trace", "", "vosk=trace", true},
      {"\xff", "1", "narvo=info", false},
      {nullptr, "\xff", "narvo=info", true},
      {nullptr, "0", "narvo=info", false},
  };
  for (const auto& c : cases) {
    const auto s = log_settings(c.narvo_log, c.no_color);
    EXPECT_EQ(s.directives, c.directives);
    EXPECT_EQ(s.ansi, c.ansi);
  }
}

TEST(Logging, EngineRecordsPassTheSameFilterWithTheirOwnTargets) {
  ::setenv("NARVO_LOG", "narvo=info,vosk::tree=debug,bad item", 1);
  ::setenv("NO_COLOR", "1", 1);
  char out_path[] = "/tmp/narvo-logging-test-XXXXXX";
  char err_path[] = "/tmp/narvo-logging-err-XXXXXX";
  const int out = ::mkstemp(out_path), err = ::mkstemp(err_path);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out, 1);
  ::dup2(err, 2);

  narvo::node::init_logging();
  VOSK_LOG(Debug, "vosk::tree", "split node {}", 7);
  VOSK_LOG(Trace, "vosk::tree", "not shown");
  VOSK_LOG(Error, "vosk::pagecache::iobuf", "not shown either");
  NARVO_LOG(Info, "narvo_node", "own event");
  NARVO_LOG(Debug, "narvo_node", "not shown");

  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  std::stringstream o, e;
  o << std::ifstream(out_path).rdbuf();
  e << std::ifstream(err_path).rdbuf();
  ::close(out);
  ::close(err);
  ::unlink(out_path);
  ::unlink(err_path);

  EXPECT_EQ(e.str(), "ignoring `bad item`: invalid filter directive\n");
  const std::string text = o.str();
  EXPECT_NE(text.find("Z DEBUG vosk::tree: split node 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Z  INFO narvo_node: own event\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LoggingDeathTest, ASecondSetUpPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        narvo::node::init_logging();
        narvo::node::init_logging();
      },
      "panicked at [^\n]*:\nfailed to set global default subscriber: ");
}

}  // namespace
