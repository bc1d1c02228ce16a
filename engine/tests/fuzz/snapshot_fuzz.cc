// Arbitrary bytes as a snapshot, in two ways:
//   - as a whole snapshot file: read_snapshot returns a snapshot only when the checksum
//     over the data matches, and then the one that decoding the data gives; everything
//     else is Corruption (or, for a file the system cannot read, Io), never a crash;
//   - as the data part itself (past the checksum, which would stop almost every input):
//     a decoded snapshot encodes and decodes back to itself, and one that passes the load
//     check rebuilds a segment accountant over a `db` file and starts the log on it
//     without tripping any invariant of the accountant or the io buffers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/src/crc32.h"
#include "engine/src/epoch.h"
#include "engine/src/pagecache/logger.h"
#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/snapshot.h"

namespace {

constexpr std::uint64_t kSs = 256;

struct Env {
  std::filesystem::path dir;
  vosk::Config config;
  vosk::Arc<vosk::File> file;
};

Env& env() {
  static Env e = [] {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
    Env made;
    made.dir = base / ("vosk-snapshot-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(made.dir / "blobs");
    static const std::filesystem::path removed = made.dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    made.config.path(made.dir).segment_size(kSs).temporary(false);
    auto f = vosk::File::open(vosk::FileIo::real(), made.dir / "db", O_RDWR | O_CREAT, 0644);
    if (!f) std::abort();
    made.file = vosk::Arc<vosk::File>::make(std::move(*f));
    return made;
  }();
  return e;
}

void read_as_file(const std::uint8_t* data, std::size_t size) {
  Env& e = env();
  const auto path = e.dir / "snap.0000000000000001";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto r = vosk::read_snapshot(e.config);
  std::filesystem::remove(path);
  bool crc_ok = false;
  if (size > 12) {
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= std::uint32_t{data[size - 4 + static_cast<std::size_t>(i)]} << (8 * i);
    crc_ok = vosk::crc32({data, size - 12}) == stored;
  }
  if (!r) {
    if (r.error() != vosk::Error::corruption() && !r.error().is_io()) std::abort();
    if (crc_ok && vosk::Snapshot::deserialize({data, size - 12}).has_value()) std::abort();
    return;
  }
  if (!crc_ok) std::abort();
  if (*r != vosk::Snapshot::deserialize({data, size - 12}).value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_as_file(data, size);
  if (size == 0) return 0;
  // The first byte sizes the `db` file (0 to 7 segments and a partial one); the rest is
  // the data part.
  const std::uint64_t file_len = (data[0] & 7) * kSs + ((data[0] & 8) ? 100 : 0);
  auto snap = vosk::Snapshot::deserialize({data + 1, size - 1});
  if (!snap) {
    if (snap.error() != vosk::Error::corruption()) std::abort();
    return 0;
  }
  if (vosk::Snapshot::deserialize(snap->serialize()).value() != *snap) std::abort();
  if (!vosk::check_recovered(*snap, kSs, file_len)) return 0;

  Env& e = env();
  if (!e.file->set_len(0) || !e.file->set_len(file_len)) std::abort();
  vosk::RunningConfig rc(e.config, e.file);
  auto queue = vosk::Arc<vosk::SegmentCleanQueue>::make();
  auto sa = vosk::SegmentAccountant::start(rc, queue, vosk::recovered_segments(*snap));
  if (!sa) {
    if (!sa.error().is_corruption()) std::abort();
    return 0;
  }
  auto log = vosk::Log::start(rc, std::move(*sa), queue,
                              vosk::RecoveredLogPosition{snap->stable_lsn, snap->active_segment});
  if (!log) std::abort();
  log = vosk::unexpected(vosk::Error::corruption());  // drops the io buffers: the log is written and synced
  if (rc.global_error()) std::abort();
  vosk::epoch::reclaim_now();
  return 0;
}
