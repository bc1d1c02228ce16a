// A log on a fresh `db` file in a temporary directory below TMPDIR, removed afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/src/config.h"
#include "engine/src/pagecache/logger.h"
#include "tests/support/temp_dir.h"

namespace vosk::testing {

// The directory with its `db` and `blobs`; removed by the destructor. The log's files go
// through `io`.
struct TempDb {
  std::filesystem::path dir;
  std::filesystem::path db;
  std::optional<RunningConfig> config;

  explicit TempDb(std::uint64_t segment_size, bool temporary = false, std::filesystem::path in = {},
                  std::shared_ptr<FileIo> io = FileIo::real()) {
    dir = in.empty() ? narvo::test::make_temp_dir("vosk-log") : in;
    db = dir / "db";
    std::filesystem::create_directories(dir / "blobs");
    Config c;
    c.path(dir).segment_size(segment_size).temporary(temporary).file_io(io);
    auto f = File::open(io, db, O_RDWR | O_CREAT, 0644);
    if (!f) ADD_FAILURE() << f.error().display();
    config.emplace(c, Arc<File>::make(std::move(*f)));
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;
  ~TempDb() {
    std::error_code ec;
    if (owns) std::filesystem::remove_all(dir, ec);
  }

  // A log on a fresh accountant.
  Log start_log() {
    auto queue = Arc<SegmentCleanQueue>::make();
    auto sa = std::make_unique<SegmentAccountant>(*config, queue);
    auto log = Log::start(*config, std::move(sa), queue, RecoveredLogPosition{});
    if (!log) ADD_FAILURE() << log.error().display();
    return std::move(*log);
  }

  bool owns = true;
};

}  // namespace vosk::testing
