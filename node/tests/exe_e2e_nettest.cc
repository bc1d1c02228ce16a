// The whole daemon as peers on the LAN see it: the real executable serves a node directory
// whose index (index.db, written through the engine's own operations) and chunk files were
// made beforehand, to JavaScript libp2p peers (sync/tests/interop/sync_peer.mjs) inside
// this test's private network namespace. The peers find it by mDNS, are refused before
// their handshake, list the index and fetch chunks once admitted; a peer of another
// network gets nothing; a peer that reconnects must handshake again; SIGTERM then ends
// the daemon in order, with nothing but the stop's own lines after the signal.
//
// Every expected answer is written out here as the JSON text a peer reads, not made by the
// project's own encoder.
#include <gtest/gtest.h>


#include <cstdint>
#include <sstream>
#include <thread>

#include "engine/src/db.h"
#include "engine/tests/support/tree_writer.h"
#include "node/tests/support/process.h"
#include "sync/tests/support/child_process.h"
#include "sync/tests/support/js_peer.h"

namespace {

using namespace narvo::test;
using namespace std::chrono_literals;
using narvo::testing::ChildProcess;
using narvo::testing::JsPeer;

// The fixture config.json: network "net-test", node "node-a" named "Alpha".
constexpr const char* kNetwork = "net-test";
constexpr const char* kOtherNetwork = "net-other";

// A chunk id whose byte i is `seed` xor i (so byte order and digit case both matter).
std::uint8_t id_byte(std::uint8_t seed, int i) { return static_cast<std::uint8_t>(seed ^ i); }

std::string id_json(std::uint8_t seed) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(id_byte(seed, i));
  return out + "]";
}

std::string id_hex(std::uint8_t seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += digits[id_byte(seed, i) >> 4];
    out += digits[id_byte(seed, i) & 15];
  }
  return out;
}

std::string bytes_json(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
  return out + "]";
}

constexpr std::uint8_t kA = 0xa1, kB = 0x3c, kMissing = 0xee;
const std::string kBytesA = std::string("\x01\x02\xff", 3);
const std::string kBytesB = "hello";

// The index as written: key, value (compact FileEntry JSON). Not in key order, and with
// one key outside the index.
const std::vector<std::pair<std::string, std::string>> kWritten = {
    {"file:/docs/b.txt",
     R"({"path":"/docs/b.txt","modified":1700000002,"size":5,"chunks":[{"hash":)" + id_json(kB) + R"(,"size":5}]})"},
    {"meta:version", "1"},
    {"file:/empty", R"({"path":"/empty","modified":0,"size":0,"chunks":[]})"},
    {"file:/docs/a.txt", R"({"path":"/docs/a.txt","modified":1700000001,"size":3,"chunks":[{"hash":)" + id_json(kA) +
                             R"(,"size":3,"hints":["docs/a.txt"]}]})"},
};

std::string value_of(const std::string& key) {
  for (const auto& [k, v] : kWritten) {
    if (k == key) return v;
  }
  return {};
}

// A node directory: the fixture config and key file, the index and two chunk files.
void prepare_store(const std::filesystem::path& dir) {
  prepare_node(dir);
  vosk::Config config;
  config.path(dir / "index.db");
  std::optional<vosk::Db> db;
  {
    auto opened = config.open();
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }
  for (const auto& [k, v] : kWritten) {
    auto r = vosk::testing::tree_set(db->default_tree, k, v);
    ASSERT_TRUE(r) << r.error().display();
  }
  vosk::testing::close_db(db);
  for (const auto& [seed, bytes] : {std::pair{kA, kBytesA}, std::pair{kB, kBytesB}}) {
    const auto sub = dir / "data" / id_hex(seed).substr(0, 2);
    std::filesystem::create_directories(sub);
    write_file(sub / id_hex(seed), bytes);
  }
}

std::string handshake(const std::string& network) {
  return R"({"Handshake":{"network_id":")" + network + R"(","node_id":"node-js","node_name":"JS peer"}})";
}
const std::string kGetIndex = R"("GetIndex")";
const std::string kGetChunks =
    R"({"GetChunks":{"hashes":[)" + id_json(kA) + "," + id_json(kMissing) + "," + id_json(kA) + "]}}";

const std::string kRefused = R"(reply {"Error":{"message":"Not admitted: handshake first"}})";
const std::string kRejected = R"(reply {"HandshakeRejected":{"reason":"Network ID mismatch"}})";
const std::string kAdmitted = R"(reply {"HandshakeOk":{"node_id":"node-a","node_name":"Alpha"}})";
const std::string kIndex = R"(reply {"Index":{"entries":[)" + value_of("file:/docs/a.txt") + "," +
                           value_of("file:/docs/b.txt") + "," + value_of("file:/empty") + "]}}";
const std::string kChunkA = R"({"hash":)" + id_json(kA) + R"(,"data":)" + bytes_json(kBytesA) + "}";
const std::string kChunks = R"(reply {"Chunks":{"chunks":[)" + kChunkA + "," + kChunkA + "]}}";

// The JavaScript peer's fact lines but its own id, once it gave `count` of them, failed a
// step, or ended (its own limits are 120 s to find the daemon and for each step).
std::vector<std::string> facts(ChildProcess& js, std::size_t count) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 3 * kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    std::istringstream out(js.all_output());
    for (std::string l; std::getline(out, l);) {
      if (l.rfind("self ", 0) != 0) got.push_back(l);
    }
    if (got.size() >= count || (!got.empty() && got.back().rfind("failed", 0) == 0)) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

std::string self_of(ChildProcess& js) {
  auto line = js.wait_line([](const std::string& l) { return l.rfind("self ", 0) == 0; });
  return line ? line->substr(5) : std::string();
}

TEST(ExeEndToEnd, PeersFindTheDaemonAndOnlyAdmittedOnesGetItsIndexAndChunks) {
  if (auto why = JsPeer::missing(); !why.empty()) GTEST_SKIP() << why;
  TempDir home;
  prepare_store(home.path());
  if (::testing::Test::HasFatalFailure()) return;

  Spawned daemon = spawn(node_exe(), {"start"}, {{"NARVO_HOME", home.path().string()}});
  Reaper reaper{daemon};
  write_all(daemon.in, std::string(kFixturePassword) + "\n");
  std::string log;
  auto id_line = wait_output(daemon, log, "Local peer ID: ");
  ASSERT_TRUE(id_line) << log;
  const std::string daemon_id = id_line->substr(id_line->find("Local peer ID: ") + 15);
  ASSERT_TRUE(wait_output(daemon, log, kServing)) << log;

  const std::string script = JsPeer::interop_dir() + "/sync_peer.mjs";
  // Admitted after its handshake; after closing its connections it is a stranger again.
  ChildProcess member({"node", script, daemon_id, kGetIndex, kGetChunks, handshake(kNetwork), kGetIndex, kGetChunks,
                       "reconnect", kGetIndex, handshake(kNetwork), kGetIndex});
  // Of another network: close ids are no better than far ones.
  ChildProcess stranger({"node", script, daemon_id, handshake(kOtherNetwork), handshake("NET-TEST"),
                         handshake(std::string(kNetwork) + " "), kGetIndex, kGetChunks});
  ASSERT_TRUE(member.started());
  ASSERT_TRUE(stranger.started());
  const std::string member_id = self_of(member), stranger_id = self_of(stranger);
  ASSERT_FALSE(member_id.empty()) << member.all_output();
  ASSERT_FALSE(stranger_id.empty()) << stranger.all_output();

  const std::string found = "found " + daemon_id;
  const std::vector<std::string> member_want = {found,     kRefused, kRefused, kAdmitted, kIndex,   kChunks,
                                                "reconnected", kRefused, kAdmitted, kIndex};
  EXPECT_EQ(facts(member, member_want.size()), member_want);
  const std::vector<std::string> stranger_want = {found, kRejected, kRejected, kRejected, kRefused, kRefused};
  EXPECT_EQ(facts(stranger, stranger_want.size()), stranger_want);

  // The daemon found both by mDNS and admitted only the member.
  EXPECT_TRUE(wait_output(daemon, log, "Discovered peer: " + member_id + " at ")) << log;
  EXPECT_TRUE(wait_output(daemon, log, "Discovered peer: " + stranger_id + " at ")) << log;
  EXPECT_TRUE(wait_output(daemon, log, "Peer " + member_id + " authenticated as JS peer (node-js)")) << log;
  EXPECT_FALSE(wait_output(daemon, log, "Peer " + stranger_id + " authenticated", 200ms)) << log;

  ::kill(daemon.pid, SIGTERM);
  const Outcome end = wait_for(daemon);
  reaper.ended = true;
  log += end.out;
  EXPECT_EQ(end.status, 0) << end.err << "\n" << log;
  EXPECT_EQ(end.err, "");
  // The stop logs its own lines and nothing else: the event loop is dropped at the signal,
  // so no event of the peers and no end of the event queue is shown after it.
  const std::vector<std::string> stop = {kSignalReceived, kShuttingDown, kDaemonStopped};
  EXPECT_EQ(stop_events(log_events(log)), stop) << log;
  // Neither network id is ever logged.
  EXPECT_EQ(log.find(kNetwork), std::string::npos) << log;
  EXPECT_EQ(log.find(kOtherNetwork), std::string::npos) << log;
}

}  // namespace
