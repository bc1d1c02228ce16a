// A database killed with SIGKILL at random moments (while it opens and recovers, writes its
// snapshot, or writes through splits, merges and blob-sized values) and reopened: the
// reopened tree is sound, every write acknowledged as flushed is there, and every key holds
// either its acknowledged state or the state of a later write, never a torn value.
//
// VOSK_DB_CRASH_ROUNDS sets the number of kills (default 8; some hundreds for a long run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/db.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/tests/support/child_process.h"
#include "engine/tests/support/tree_writer.h"

namespace vosk {
namespace {

using testing::check_tree;
using testing::close_db;
using testing::DbDir;
using testing::tree_list;

// The child learns VOSK_DB_CRASH_CHILD_DIR, _FD and _BASE.
constexpr const char* kChildPrefix = "VOSK_DB_CRASH_CHILD_";
constexpr std::uint32_t kKeys = 160;
constexpr std::uint64_t kSegment = 8192;

struct Msg {
  std::uint32_t kind;  // 0: about to open, 1: about to write, 2: every write sent so far is durable
  std::uint32_t key;
  std::uint64_t version;  // 0 for a delete
};

std::string key_name(std::uint32_t i) {
  if (i % 5 == 0) return std::string(300, 'p') + std::to_string(i);
  return "file:" + std::to_string(i);
}

// "v<version>:" and a filler whose length and byte follow from the version; some values
// are large enough to put their leaf in a blob file.
std::string value_of(std::uint64_t version) {
  std::size_t len = version % 11 == 0 ? 3000 : (version % 7) * 10;
  return "v" + std::to_string(version) + ":" + std::string(len, static_cast<char>('a' + version % 26));
}
// The version of a well-formed value, 0 for a torn or foreign one.
std::uint64_t version_in(const std::string& v) {
  if (v.size() < 3 || v[0] != 'v') return 0;
  std::uint64_t version = std::strtoull(v.c_str() + 1, nullptr, 10);
  return value_of(version) == v ? version : 0;
}

Config crash_config(const std::filesystem::path& dir, bool flusher) {
  Config c;
  c.path(dir).segment_size(kSegment).flush_every_ms(flusher ? std::optional<std::uint64_t>(2) : std::nullopt);
  return c;
}

TEST(DbCrashChild, WriteAndAcknowledge) {
  const auto env = testing::crash_child_env(kChildPrefix);
  if (!env) GTEST_SKIP() << "runs only as the child of DbCrash";
  std::uint64_t version = env->base;
  const auto send = [&](Msg m) { testing::send_message(env->fd, m); };
  send(Msg{0, 0, 0});
  auto db = crash_config(env->dir, true).open();
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().display().c_str());
    std::abort();
  }
  const Tree& tree = db->default_tree;
  PageCache& pc = *db->context.pagecache;
  std::mt19937_64 rng(version);
  for (std::uint64_t i = 0;; ++i) {
    const std::uint32_t key = static_cast<std::uint32_t>(rng() % kKeys);
    // Phases of growth and shrinking, so that leaves split and merge.
    const bool del = (i / 400) % 2 == 1 ? rng() % 10 < 7 : rng() % 10 < 2;
    ++version;
    send(Msg{1, key, del ? 0 : version});
    auto r = del ? testing::tree_del(tree, key_name(key)) : testing::tree_set(tree, key_name(key), value_of(version));
    if (!r) std::abort();
    if (i % 5 == 0) {
      if (!pc.iobufs->make_stable(pc.iobufs->max_reserved_lsn(), false)) std::abort();
      send(Msg{2, 0, 0});
    }
  }
}

TEST(DbCrash, EveryReopenHoldsEveryAcknowledgedWrite) {
  int rounds = 8;
  if (const char* r = std::getenv("VOSK_DB_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  DbDir d;
  std::mt19937 rng(4242);
  std::map<std::uint32_t, std::uint64_t> model;  // key -> version (absent: no key)
  std::size_t total_acked = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    testing::CrashChild<Msg> child("DbCrashChild.WriteAndAcknowledge", kChildPrefix, d.dir.string(),
                                   std::uint64_t(round + 1) * 1'000'000'000);
    ASSERT_TRUE(child.started());
    Msg m{};
    ASSERT_TRUE(child.read(m));
    ASSERT_EQ(m.kind, 0u);
    // Killed while it opens (recovery, the snapshot write) or while it writes.
    std::vector<Msg> writes;
    std::size_t acked = 0;
    auto take = [&](const Msg& msg) {
      if (msg.kind == 1) writes.push_back(msg);
      if (msg.kind == 2) acked = writes.size();
    };
    if (round % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
    } else {
      child.readable(30'000);
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20'000 + rng() % 200'000);
      while (std::chrono::steady_clock::now() < until) {
        if (child.readable(1) && child.read(m)) take(m);
      }
    }
    const int status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    while (child.read(m)) take(m);
    total_acked += acked;

    // For every key: the state its last acknowledged write left (or the model's, without
    // one), and the states of the writes after it.
    std::map<std::uint32_t, std::set<std::uint64_t>> allowed;
    std::map<std::uint32_t, std::uint64_t> base = model;
    for (std::size_t i = 0; i < acked; ++i) base[writes[i].key] = writes[i].version;
    for (std::uint32_t k = 0; k < kKeys; ++k) allowed[k].insert(base.count(k) ? base[k] : 0);
    for (std::size_t i = acked; i < writes.size(); ++i) allowed[writes[i].key].insert(writes[i].version);

    auto db = crash_config(d.dir, false).open();
    ASSERT_TRUE(db) << db.error().debug();
    std::optional<Db> open(std::move(*db));
    auto bad = check_tree(open->default_tree, true);
    ASSERT_TRUE(bad.empty()) << bad.front();
    auto listed = tree_list(open->default_tree);
    std::map<std::uint32_t, std::uint64_t> seen;
    for (std::uint32_t k = 0; k < kKeys; ++k) {
      auto it = listed.find(key_name(k));
      std::uint64_t v = 0;
      if (it != listed.end()) {
        v = version_in(it->second);
        ASSERT_NE(v, 0u) << "key " << k << " holds a torn value";
        listed.erase(it);
        seen[k] = v;
      }
      ASSERT_TRUE(allowed[k].count(v)) << "key " << k << " holds version " << v << ", acknowledged "
                                       << (base.count(k) ? base[k] : 0);
    }
    ASSERT_TRUE(listed.empty()) << "a key that was never written: " << listed.begin()->first;
    model = std::move(seen);
    close_db(open);
  }
  std::printf("crash rounds: %d, acknowledged writes: %zu\n", rounds, total_acked);
  EXPECT_GT(total_acked, 0u);
}

}  // namespace
}  // namespace vosk
