// A database directory for recovery tests: `db`, `blobs` and snapshot files below TMPDIR,
// started with PageCache::start as often as a test likes, removed afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/src/epoch.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/tests/support/temp_log.h"
#include "tests/support/temp_dir.h"

namespace vosk::testing {

struct RecoveryDb {
  explicit RecoveryDb(std::uint64_t segment_size, std::filesystem::path in = {})
      : dir(in.empty() ? narvo::test::make_temp_dir("vosk-recovery") : in) {
    std::filesystem::create_directories(dir / "blobs");
    config.path(dir).segment_size(segment_size).flush_every_ms(std::nullopt);
  }
  RecoveryDb(const RecoveryDb&) = delete;
  RecoveryDb& operator=(const RecoveryDb&) = delete;
  ~RecoveryDb() {
    std::error_code ec;
    if (owns) std::filesystem::remove_all(dir, ec);
  }

  RunningConfig running() const {
    auto f = File::open(config->file_io, dir / "db", O_RDWR | O_CREAT, 0644);
    if (!f) ADD_FAILURE() << f.error().display();
    return RunningConfig(config, Arc<File>::make(std::move(*f)));
  }
  Result<Arc<PageCache>> start() const { return PageCache::start(running()); }

  std::filesystem::path dir;
  Config config;
  bool owns = true;
};

// Makes everything reserved durable.
inline Result<void> flush(PageCache& pc) {
  auto r = pc.iobufs->make_stable(pc.iobufs->max_reserved_lsn(), false);
  if (!r) return unexpected(std::move(r).error());
  return {};
}

// Drops the page cache and waits until its io buffers are gone (their last write jobs
// done), so that the next start on the same files runs alone.
inline void close(Arc<PageCache>& pc) {
  std::weak_ptr<IoBufs> iobufs = pc->iobufs;
  pc.reset();
  for (int i = 0; i < 10000 && !iobufs.expired(); ++i) {
    epoch::reclaim_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!iobufs.expired()) ADD_FAILURE() << "the io buffers outlived their page cache";
}

// A leaf whose one key "v" holds `value`.
inline Node leaf_with(const std::string& value) {
  Node n;
  Leaf l;
  l.keys.emplace_back(std::string("v"));
  l.values.emplace_back(value);
  n.data = Data(std::move(l));
  return n;
}

// The value under "v" of a leaf.
inline std::string value_of(const Node& n) {
  const Leaf& l = std::get<Leaf>(n.data.v);
  for (std::size_t i = 0; i < l.keys.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(l.keys[i].data()), l.keys[i].size()) == "v") {
      return std::string(reinterpret_cast<const char*>(l.values[i].data()), l.values[i].size());
    }
  }
  return {};
}

}  // namespace vosk::testing
