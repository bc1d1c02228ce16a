// The real daemon on an index whose files fail a read at start: `narvo-node start` fails
// with exit status 1 and the error, and changes no file of the index; once the read
// succeeds again, a new start serves the whole index to a peer. And on an index whose
// log lost its tail: the engine's warning of the cut shows in the daemon's own output
// with no log filter set.
//
// The index was written and never opened again (no snapshot: recovery applies its whole
// log), with entries large enough for their leaves to live in blob files. One blob file is
// made unreadable: a directory takes its name, so that opening it succeeds and reading it
// fails (EISDIR), as a read of a failing disk would; then the file is put back.
//
// The peer is a swarm of our own with the sync codec, on the loopback of this test's
// private network namespace: it dials the address the daemon logs, hand-shakes as a member
// of the fixture's network and asks for the index.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/records.h"
#include "engine/src/db.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/tests/support/index_db.h"
#include "engine/tests/support/tree_writer.h"
#include "node/tests/support/process.h"
#include "sync/src/behaviour/sync_exchange.h"
#include "sync/src/p2p/swarm.h"
#include "sync/tests/support/event_pump.h"
#include "sync/tests/support/test_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace narvo::test;
using namespace std::chrono_literals;
using narvo::p2p::Multiaddr;
using narvo::p2p::PeerId;
using narvo::sync::SyncRequest;
using narvo::sync::SyncResponse;
using SyncSwarm = narvo::p2p::Swarm<narvo::sync::SyncExchange>;
using Ev = SyncSwarm::Events;

// Entries of 120 chunks each: sixteen of them make a leaf far over the blob threshold of
// 512 KiB segments.
std::vector<narvo::core::FileEntry> entries() {
  std::vector<narvo::core::FileEntry> out;
  for (std::uint32_t i = 0; i < 60; ++i) {
    narvo::core::FileEntry e;
    e.path = "/photos/" + std::to_string(1000 + i) + ".jpg";
    e.modified = 1700000000 + i;
    for (std::uint32_t c = 0; c < 120; ++c) {
      narvo::core::ChunkRef chunk;
      for (std::size_t b = 0; b < chunk.hash.size(); ++b) chunk.hash[b] = static_cast<std::uint8_t>(i * 7 + c * 13 + b);
      chunk.size = 4096 + c;
      e.size += chunk.size;
      e.chunks.push_back(chunk);
    }
    out.push_back(std::move(e));
  }
  return out;
}

void write_index(const fs::path& index) {
  vosk::Config config;
  config.path(index);
  std::optional<vosk::Db> db;
  {
    auto opened = config.open();
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }
  for (const auto& e : entries()) {
    auto r = vosk::testing::tree_set(db->default_tree, "file:" + e.path, narvo::core::to_json(e));
    ASSERT_TRUE(r) << r.error().display();
  }
  vosk::testing::close_db(db);
}

// The rest of the line of the daemon's output that holds `text`, after the text.
std::optional<std::string> after(const Spawned& p, std::string& out, const std::string& text) {
  auto line = wait_output(p, out, text);
  if (!line) return std::nullopt;
  return line->substr(line->find(text) + text.size());
}

// A peer that sends requests and keeps the answers.
class Peer {
 public:
  explicit Peer(asio::io_context& io)
      : swarm(narvo::testing::make_test_swarm<narvo::sync::SyncExchange>(
            io, narvo::p2p::SwarmConfig{.protocol = std::string(narvo::sync::kSyncProtocol)})) {
    asio::co_spawn(asio::make_strand(io), pump(), asio::detached);
  }
  ~Peer() {
    swarm->close();
    pump_.wait_end();
  }

  // The answer to `request`, or the failure's text.
  std::variant<SyncResponse, std::string> ask(const PeerId& to, SyncRequest request) {
    const auto id = swarm->send_request(to, std::move(request));
    const bool done = pump_.wait_for([&] { return responses_.contains(id) || failures_.contains(id); }, 60s);
    std::lock_guard lk(pump_.mutex());
    if (!done) return std::string("no answer");
    if (auto it = failures_.find(id); it != failures_.end()) return it->second;
    return responses_.at(id);
  }

  std::shared_ptr<SyncSwarm> swarm;

 private:
  asio::awaitable<void> pump() {
    auto s = swarm;
    while (auto ev = co_await s->next_event()) {
      pump_.handle([&] {
        if (auto* r = std::get_if<Ev::ResponseReceived>(&*ev)) {
          responses_[r->request_id] = std::move(r->response);
        } else if (auto* f = std::get_if<Ev::RequestFailed>(&*ev)) {
          failures_[f->request_id] = f->failure.debug();
        }
      });
    }
    pump_.end();
  }

  narvo::testing::EventPump pump_;
  std::map<narvo::p2p::RequestId, SyncResponse> responses_;  // guarded by the pump's lock
  std::map<narvo::p2p::RequestId, std::string> failures_;    // guarded by the pump's lock
};

TEST(ExeIndexFaults, AStartThatCannotReadItsIndexFailsAndALaterOneServesItWhole) {
  TempDir home;
  prepare_node(home.path());
  const fs::path index = home.path() / "index.db";
  write_index(index);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<fs::path> blobs;
  for (const auto& e : fs::directory_iterator(index / "blobs")) blobs.push_back(e.path());
  ASSERT_FALSE(blobs.empty()) << "no leaf went to a blob file";
  // As a writer leaves it that stopped without the snapshot of a clean close: the start
  // applies the whole log and reads every blob file it names.
  vosk::testing::remove_snapshots(index);

  const fs::path blob = blobs.front();
  const fs::path kept = home.path() / "kept-blob";
  fs::rename(blob, kept);
  fs::create_directory(blob);
  const vosk::testing::DirImage before = vosk::testing::dir_image(index);

  const Env env{{"NARVO_HOME", home.path().string()}};
  const Outcome failed = run_node({"start"}, env, std::string(kFixturePassword) + "\n");
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("Error: "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("Is a directory"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out.find(kServing), std::string::npos) << failed.out;
  EXPECT_EQ(vosk::testing::changed_files(before, vosk::testing::dir_image(index)), std::vector<std::string>{});

  fs::remove(blob);
  fs::rename(kept, blob);
  Spawned daemon = spawn(node_exe(), {"start"}, env);
  Reaper reaper{daemon};
  write_all(daemon.in, std::string(kFixturePassword) + "\n");
  std::string log;
  const auto id = after(daemon, log, "Local peer ID: ");
  ASSERT_TRUE(id) << log;
  const auto listening = after(daemon, log, "Listening on ");
  ASSERT_TRUE(listening) << log;
  ASSERT_TRUE(wait_output(daemon, log, kServing)) << log;
  const auto peer_id = PeerId::parse(*id);
  ASSERT_TRUE(peer_id) << *id;
  // An address of every interface is dialled on the loopback.
  std::string where = *listening;
  if (where.starts_with("/ip4/0.0.0.0/")) where = "/ip4/127.0.0.1/" + where.substr(13);
  auto addr = Multiaddr::parse(where);
  ASSERT_TRUE(addr) << where;

  {
    narvo::testing::Runtime rt;
    Peer peer(rt.io);
    peer.swarm->add_address(*peer_id, *addr);
    auto admitted = peer.ask(*peer_id, SyncRequest::Handshake{"net-test", "node-peer", "Peer"});
    ASSERT_TRUE(std::holds_alternative<SyncResponse>(admitted)) << std::get<std::string>(admitted);
    auto index_answer = peer.ask(*peer_id, SyncRequest::GetIndex{});
    ASSERT_TRUE(std::holds_alternative<SyncResponse>(index_answer)) << std::get<std::string>(index_answer);
    const SyncResponse want = SyncResponse::Index{entries()};
    EXPECT_TRUE(std::get<SyncResponse>(index_answer) == want) << "the index served is not the one written";
  }

  ::kill(daemon.pid, SIGTERM);
  const Outcome end = wait_for(daemon);
  reaper.ended = true;
  EXPECT_EQ(end.status, 0) << end.err;
}

// A writer that dies without closing its index (as a killed one does): `count` entries,
// made stable, then the process ends at once. Returns the entries written.
std::map<std::string, std::string> write_and_die(const fs::path& index, std::uint32_t count) {
  std::map<std::string, std::string> want;
  for (std::uint32_t i = 0; i < count; ++i) want[vosk::testing::index_key(i)] = vosk::testing::index_value(i, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    vosk::Config config;
    config.path(index).flush_every_ms(std::nullopt);
    auto db = config.open();
    if (!db) ::_exit(2);
    for (const auto& [k, v] : want) {
      if (!vosk::testing::tree_set(db->default_tree, k, v)) ::_exit(3);
    }
    vosk::PageCache& pc = *db->context.pagecache;
    if (!pc.iobufs->make_stable(pc.iobufs->max_reserved_lsn(), false)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
  return want;
}

TEST(ExeIndexFaults, AStartOnAnIndexWhoseTailIsCutShowsTheEnginesWarningWithNoFilterSet) {
  TempDir home;
  prepare_node(home.path());
  const fs::path index = home.path() / "index.db";
  write_and_die(index, 3000);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;

  // A page of the newest segment's messages never reached the disk.
  auto bytes = vosk::testing::file_bytes(index / "db");
  const std::uint64_t ss = vosk::Config{}->segment_size;
  std::uint64_t newest = 0;
  vosk::Lsn newest_lsn = -1;
  for (std::uint64_t at = 0; at + vosk::SEG_HEADER_LEN <= bytes.size(); at += ss) {
    auto h = vosk::SegmentHeader::decode(std::span<const std::uint8_t>(bytes).subspan(at).first<vosk::SEG_HEADER_LEN>());
    if (h.ok && h.lsn != vosk::FREED_SEGMENT_LSN && h.lsn > newest_lsn) std::tie(newest, newest_lsn) = std::pair(at, h.lsn);
  }
  ASSERT_GE(newest_lsn, 0);
  std::uint64_t content_end = std::min<std::uint64_t>(bytes.size(), newest + ss);
  while (content_end > newest + vosk::SEG_HEADER_LEN && bytes[content_end - 1] == 0) --content_end;
  ASSERT_GT(content_end, newest + 10000) << "the newest segment holds too little to lose a page of it";
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(content_end - 8192),
            bytes.begin() + static_cast<std::ptrdiff_t>(content_end - 4096), 0);
  std::ofstream(index / "db", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  const Env env{{"NARVO_HOME", home.path().string()}, {"NARVO_LOG", std::nullopt}, {"NO_COLOR", "1"}};
  const Outcome run = run_node({"start"}, env, std::string(kFixturePassword) + "\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_NE(run.out.find(kServing), std::string::npos) << run.out << run.err;
  std::string warning;
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = std::min(run.out.find('\n', at), run.out.size());
    const std::string line = run.out.substr(at, end - at);
    if (line.find(" WARN vosk::pagecache") != std::string::npos && line.find("the log now ends at lsn") != std::string::npos) {
      warning = line;
    }
    at = end + 1;
  }
  EXPECT_FALSE(warning.empty()) << "no warning of the cut in the daemon's output:\n" << run.out;
  // It is shown before the daemon serves the shorter index.
  EXPECT_LT(run.out.find(warning), run.out.find(kServing));
}

}  // namespace
