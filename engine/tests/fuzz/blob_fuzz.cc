// Reads arbitrary bytes as a blob file: read_blob never fails with anything but an
// end-of-file Io error (fewer than 5 bytes) or Corruption naming the blob, and a blob that
// reads back is the file that encode_blob would write for its kind and data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/src/pagecache/blob_io.h"
#include "tests/support/temp_dir.h"

namespace {

const vosk::RunningConfig& config() {
  static const vosk::RunningConfig rc = [] {
    auto dir = narvo::test::temp_root() / ("vosk-blob-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "blobs");
    static const std::filesystem::path made = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    vosk::Config c;
    c.path(dir);
    return vosk::RunningConfig(c, vosk::Arc<vosk::File>());
  }();
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& rc = config();
  {
    std::ofstream out(rc.blob_path(1), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto r = vosk::read_blob(rc, 1);
  if (!r) {
    const auto& e = r.error();
    bool eof = e.is_io() && e.io_error().kind() == vosk::IoErrorKind::UnexpectedEof && size < 5;
    bool corrupt = e == vosk::Error::corruption(vosk::DiskPointer::new_blob(0, 1)) && size >= 5;
    if (!eof && !corrupt) std::abort();
    return 0;
  }
  if (size < 5 || r->second.size() != size - 5) std::abort();
  if (data[4] <= 11) {
    auto again = vosk::encode_blob(r->first, r->second);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  } else if (r->first != vosk::MessageKind::Corrupted) {
    std::abort();
  }
  return 0;
}
