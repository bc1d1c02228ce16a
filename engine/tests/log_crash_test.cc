// The log under a crash and on a full disk, each in a child process that re-executes this
// test binary (a fresh process: no io threads yet, so it may also enter a mount namespace of
// its own).
//
// Crash: the child writes messages from several threads and acknowledges each one through a
// pipe once a flush has reported it durable; the parent kills it with SIGKILL at a random
// moment and then reads the file: every acknowledged message must be there, byte for byte,
// and the log must read as a clean prefix. VOSK_LOG_CRASH_ROUNDS sets the number of kills
// (default 20; use some hundreds for a long run).
//
// Disk full: the child mounts a small tmpfs in a private mount namespace and writes until
// the log fails; the failure must be the fatal error of every later claim and flush, and
// everything reported durable must be in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/pagecache/logger.h"
#include "engine/tests/support/log_read_back.h"
#include "engine/tests/support/temp_log.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

using testing::TempDb;

constexpr std::uint64_t kSs = 16 * 1024;
constexpr const char* kChildDir = "VOSK_LOG_CHILD_DIR";
constexpr const char* kChildFd = "VOSK_LOG_CHILD_FD";

// The body of page `pid`: its length and bytes follow from the pid alone.
std::vector<std::uint8_t> body_of(PageId pid) {
  std::vector<std::uint8_t> body(16 + (pid * 7919) % 1500);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(pid * 131 + i * 31);
  return body;
}

// Reserves, fills, accounts and completes the message of `pid`.
Result<void> write_page(Log& log, PageId pid) {
  auto body = body_of(pid);
  auto guard = epoch::pin();
  auto r = log.reserve(pid, MessageKind::InlineNode, body.size(), guard);
  if (!r) return unexpected(std::move(r).error());
  std::copy(body.begin(), body.end(), r->body().begin());
  log.iobufs->defer_mark_link(pid, CacheInfo{1, r->lsn(), r->pointer(), r->buf().size()}, guard);
  auto done = r->complete();
  if (!done) return unexpected(std::move(done).error());
  return {};
}

// Runs this binary with only `test` selected and the child variables set; returns its exit
// status and standard output.
// With `kill_after`, the child is killed that long after its first acknowledgement arrived
// on `ack_read`.
std::pair<int, std::string> run_child(const std::string& test, const std::string& dir, int ack_fd, int ack_read = -1,
                                      std::chrono::milliseconds kill_after = std::chrono::milliseconds(0)) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string filter = "--gtest_filter=" + test;
  std::string env_dir = std::string(kChildDir) + "=" + dir;
  std::string env_fd = std::string(kChildFd) + "=" + std::to_string(ack_fd);
  std::vector<std::string> env_strings = {env_dir, env_fd};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VOSK_LOG_CHILD_", 15) != 0) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  std::vector<char*> argv = {exe, filter.data(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    if (ack_fd >= 0) ::fcntl(ack_fd, F_SETFD, 0);
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (kill_after.count() > 0) {
    pollfd p{ack_read, POLLIN, 0};
    ::poll(&p, 1, 60'000);
    std::this_thread::sleep_for(kill_after);
    ::kill(child, SIGKILL);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {status, text};
}

// ---- crash ----

TEST(LogCrashChild, WriteAndAcknowledge) {
  const char* dir = std::getenv(kChildDir);
  const char* fd = std::getenv(kChildFd);
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "runs only as the child of LogCrash";
  const int ack = std::atoi(fd);
  TempDb db(kSs, false, dir);
  db.owns = false;
  Log log = db.start_log();
  std::vector<std::thread> writers;
  for (PageId t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      PageId first_unacked = 0;
      for (PageId i = 0;; ++i) {
        PageId pid = (t << 40) | (i + 2);
        if (!write_page(log, pid)) std::abort();
        if (i % 3 == 0 || t == 0) {
          if (!log.flush()) std::abort();
          // The flush made every message this thread wrote so far durable.
          for (; first_unacked <= i; ++first_unacked) {
            PageId done = (t << 40) | (first_unacked + 2);
            if (::write(ack, &done, sizeof done) != sizeof done) std::abort();
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
}

TEST(LogCrash, AcknowledgedMessagesSurviveSigkill) {
  int rounds = 20;
  if (const char* r = std::getenv("VOSK_LOG_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::mt19937 rng(12345);
  std::size_t total_acked = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    TempDb db(kSs);
    int acks[2];
    ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
    auto delay = std::chrono::milliseconds(1 + rng() % 150);
    auto [status, out] = run_child("LogCrashChild.WriteAndAcknowledge", db.dir.string(), acks[1], acks[0], delay);
    ::close(acks[1]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << out;
    std::set<PageId> acked;
    PageId pid;
    while (::read(acks[0], &pid, sizeof pid) == sizeof pid) acked.insert(pid);
    ::close(acks[0]);
    total_acked += acked.size();

    auto back = testing::read_back(*db.config);
    std::set<PageId> found;
    Lsn last = -1;
    for (const auto& m : back.messages) {
      ASSERT_GT(m.lsn, last);
      last = m.lsn;
      ASSERT_EQ(m.body, body_of(m.pid)) << "pid " << m.pid;
      found.insert(m.pid);
    }
    for (PageId a : acked) ASSERT_TRUE(found.contains(a)) << "acknowledged pid " << a << " lost";
  }
  EXPECT_GT(total_acked, 0u);
}

// ---- disk full ----

TEST(LogDiskFullChild, WriteUntilFull) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr || std::getenv(kChildFd) == nullptr) GTEST_SKIP() << "runs only as the child of LogDiskFull";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  std::vector<PageId> durable;
  std::optional<Error> failure;
  {
    TempDb db(kSs, false, dir);
    db.owns = false;
    Log log = db.start_log();
    std::vector<PageId> pending;
    for (PageId pid = 2; pid < 100000 && !failure; ++pid) {
      if (auto r = write_page(log, pid); !r) {
        failure = r.error();
        break;
      }
      pending.push_back(pid);
      if (pid % 4 == 0) {
        if (auto f = log.flush(); !f) {
          failure = f.error();
        } else {
          durable.insert(durable.end(), pending.begin(), pending.end());
          pending.clear();
        }
      }
    }
    ASSERT_TRUE(failure) << "the log never filled the file system";
    ASSERT_TRUE(failure->is_io()) << failure->display();
    EXPECT_EQ(failure->io_error().kind(), IoErrorKind::StorageFull) << failure->display();
    auto guard = epoch::pin();
    auto again = log.reserve(1, MessageKind::InlineNode, 4, guard);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), failure->display());
    auto flush = log.flush();
    ASSERT_FALSE(flush);
    EXPECT_EQ(flush.error().display(), failure->display());
    EXPECT_GT(durable.size(), 10u);

    std::set<PageId> found;
    for (const auto& m : testing::read_back(*db.config).messages) {
      if (m.body == body_of(m.pid)) found.insert(m.pid);
    }
    for (PageId p : durable) ASSERT_TRUE(found.contains(p)) << "pid " << p << " reported durable, not in the file";
  }
  ::umount2(dir, MNT_DETACH);
}

TEST(LogDiskFull, FullFileSystemIsFatalAndLosesNothingReportedDurable) {
  auto dir = narvo::test::make_temp_dir("vosk-full");
  auto [status, out] = run_child("LogDiskFullChild.WriteUntilFull", dir.string(), -1);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace vosk
