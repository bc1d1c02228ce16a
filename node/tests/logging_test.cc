// The process's logging set-up: settings from the environment, and the storage engine's
// records passing the same filter with their own targets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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
      {nullptr, nullptr, "narvo=info,vosk=warn", true},
      {"", nullptr, "", true},
      {"vosk=trace", "", "vosk=trace", true},
      {"\xff", "1", "narvo=info,vosk=warn", false},
      {nullptr, "\xff", "narvo=info,vosk=warn", true},
      {nullptr, "0", "narvo=info,vosk=warn", false},
  };
  for (const auto& c : cases) {
    const auto s = log_settings(c.narvo_log, c.no_color);
    EXPECT_EQ(s.directives, c.directives);
    EXPECT_EQ(s.ansi, c.ansi);
  }
}

// A filter whose every item is bad falls back to the default one, and says so; one with a
// good item keeps it alone, and an empty one logs nothing, silently.
TEST(LogFilter, ATextWithNoGoodItemFallsBackToTheDefault) {
  using narvo::log::Level;
  struct Case {
    const char* directives;
    bool node_info, engine_warn, engine_info;
    std::vector<std::string> report;
  };
  const std::string fallback = "; no directive is left, so the default `narvo=info,vosk=warn` applies";
  const std::string loud = "ignoring `narvo=loud`: invalid level `loud`: expected one of \"off\", \"error\", "
                           "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5";
  const Case cases[] = {
      {"narvo=loud", true, true, false, {loud + fallback}},
      {"bad item,narvo=loud", true, true, false, {"ignoring `bad item`: invalid filter directive", loud + fallback}},
      {"narvo=loud,vosk=info", false, true, true, {loud}},
      {"narvo=off", false, false, false, {}},
      {"", false, false, false, {}},
      {" , ", false, false, false, {}},
  };
  for (const auto& c : cases) {
    const auto f = narvo::node::log_filter(c.directives);
    EXPECT_EQ(f.filter.enabled(Level::Info, "narvo_node"), c.node_info) << c.directives;
    EXPECT_EQ(f.filter.enabled(Level::Warn, "vosk::pagecache::recovery"), c.engine_warn) << c.directives;
    EXPECT_EQ(f.filter.enabled(Level::Info, "vosk::tree"), c.engine_info) << c.directives;
    EXPECT_EQ(f.report, c.report) << c.directives;
  }
}

// What a child process that runs `body` writes to standard output and standard error. The
// process-wide logging set-up happens once per process, so each run gets a process of its
// own and the test can be repeated in one test process.
struct ChildOutput {
  std::string out, err;
  int status = -1;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

template <class F>
ChildOutput run_in_child(F body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildOutput r;
  // Both outputs stay far below a pipe's capacity, so reading one after the other is safe.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(Logging, EngineRecordsPassTheSameFilterWithTheirOwnTargets) {
  const ChildOutput r = run_in_child([] {
    ::setenv("NARVO_LOG", "narvo=info,vosk::tree=debug,bad item", 1);
    ::setenv("NO_COLOR", "1", 1);
    narvo::node::init_logging();
    VOSK_LOG(Debug, "vosk::tree", "split node {}", 7);
    VOSK_LOG(Trace, "vosk::tree", "not shown");
    VOSK_LOG(Error, "vosk::pagecache::iobuf", "not shown either");
    NARVO_LOG(Info, "narvo_node", "own event");
    NARVO_LOG(Debug, "narvo_node", "not shown");
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  EXPECT_EQ(r.err, "ignoring `bad item`: invalid filter directive\n");
  const std::string& text = r.out;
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
