// narvo-make-sample-index DIR: writes a small sample file index into DIR/index.db with the
// storage engine's own write operations, and the chunk files of its entries under
// DIR/data/<first two hex digits>/<64 hex digits>. A chunk's id is the BLAKE2b-256 hash of
// its bytes. Never touches an existing index: DIR/index.db must not exist.
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/src/records.h"
#include "engine/src/db.h"
#include "engine/tools/tree_write.h"

namespace {

// Prints the message to standard error under the tool's name and returns 1, so `main` can return
// its result directly; a usage error returns 2 instead.
int fail(const std::string& message) {
  std::fprintf(stderr, "narvo-make-sample-index: %s\n", message.c_str());
  return 1;
}

// One index entry to write: `chunks` holds each chunk's bytes in file order, and an empty list
// gives an entry of size 0 with no chunk references.
struct SampleFile {
  std::string path;
  std::uint64_t modified;
  std::vector<std::string> chunks;
};

// Fixed sample data; `main` calls it a second time only to count the entries (three) for its
// closing message.
std::vector<SampleFile> sample_files() {
  return {
      {"/home/sample/notes.txt", 1700000000, {"Notes of the sample node.\n"}},
      {"/home/sample/photos/cat.raw", 1700003600, {std::string(4096, '\xab'), std::string(100, '\x01')}},
      {"/home/sample/empty.txt", 1700007200, {}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: narvo-make-sample-index DIR\n");
    return 2;
  }
  // libsodium must be initialised before `crypto_generichash` is used below.
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // Both an existing index and a failure to check for one refuse the run, so nothing is written
  // when the check cannot be made.
  if (std::filesystem::exists(dir / "index.db", ec) || ec) {
    return fail((dir / "index.db").string() + " exists already: not overwriting an index");
  }
  vosk::Config config;
  config.path(dir / "index.db");
  auto db = config.open();
  if (!db) return fail("opening the index: " + db.error().display());

  for (const SampleFile& f : sample_files()) {
    // Starts with size 0 and no chunks; the chunk loop below adds to both.
    narvo::core::FileEntry entry{f.path, f.modified, 0, {}};
    for (const std::string& bytes : f.chunks) {
      narvo::core::ChunkId id{};
      // Unkeyed generic hash with the output length of ChunkId; equal chunk bytes give equal ids
      // and so the same file, which `trunc` rewrites with the same bytes.
      crypto_generichash(id.data(), id.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
      const std::string hex = narvo::core::to_hex(id);
      // Files are spread by the first two hex digits, e.g. an id whose hex starts "ab" goes to
      // DIR/data/ab/<hex>.
      const auto sub = dir / "data" / hex.substr(0, 2);
      std::filesystem::create_directories(sub, ec);
      if (ec) return fail("creating " + sub.string() + ": " + ec.message());
      std::ofstream out(sub / hex, std::ios::binary | std::ios::trunc);
      out << bytes;
      // Closing flushes the stream, so a failed flush shows in the stream state checked next.
      out.close();
      if (!out) return fail("writing " + (sub / hex).string());
      // Sizes are stored as 32 bits; the samples' chunks are 26, 4096 and 100 bytes, so cat.raw's
      // entry has size 4196.
      entry.chunks.push_back(narvo::core::ChunkRef{id, static_cast<std::uint32_t>(bytes.size()), {}});
      entry.size += bytes.size();
    }
    std::string json;
    narvo::core::write_json(json, entry);
    // Chunk files are written before their entry, so a failure here leaves chunk files that no
    // entry names.
    auto r = vosk::tools::tree_set(db->default_tree, "file:" + f.path, json);
    if (!r) return fail("writing the index: " + r.error().display());
  }
  std::printf("Wrote %zu sample index entries into %s\n", sample_files().size(), (dir / "index.db").c_str());
  return 0;
}
