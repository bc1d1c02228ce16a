// Index databases for the storage-fault tests: written through the engine's own
// operations, closed cleanly, in the three shapes a daemon may find at start, with the
// entries every later open must serve; plus whole-directory images to show that a failed
// open changed nothing.
//
// Shapes:
//   NeverOpened        as a writer left it that stopped without the snapshot of a clean
//                      close (its snap.* file removed): recovery applies the whole log
//   Snapshot           opened once more after that: the snapshot reflects the whole log
//   LogBeyondSnapshot  then written again: a log follows the snapshot
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/src/db.h"
#include "engine/tests/support/tree_writer.h"

namespace vosk::testing {

enum class IndexShape { NeverOpened, Snapshot, LogBeyondSnapshot };

inline const char* shape_name(IndexShape s) {
  switch (s) {
    case IndexShape::NeverOpened: return "never opened";
    case IndexShape::Snapshot: return "with a snapshot";
    case IndexShape::LogBeyondSnapshot: return "with a log beyond its snapshot";
  }
  return "";
}

// 8 KiB segments: many segments, and every leaf over about 2 KB lives in a blob file.
inline constexpr std::uint64_t kIndexSegment = 8192;

inline Config index_config(const std::filesystem::path& dir) {
  Config c;
  c.path(dir).segment_size(kIndexSegment).flush_every_ms(std::nullopt);
  return c;
}

// An entry of the index: a key like the daemon's and a value of 10 to 400 bytes.
inline std::string index_key(std::uint32_t i) { return "file:/docs/" + std::to_string(i * 7919 % 100003); }
inline std::string index_value(std::uint32_t i, std::uint32_t version) {
  std::string v = "{\"v\":" + std::to_string(version) + ",\"i\":" + std::to_string(i) + "}";
  v.resize(10 + (i * 37 + version * 11) % 390, static_cast<char>('a' + (i + version) % 26));
  return v;
}

// Writes `count` entries (`first` on) at `version` and closes the database.
inline void write_entries(const std::filesystem::path& dir, std::uint32_t first, std::uint32_t count,
                          std::uint32_t version, std::map<std::string, std::string>& want) {
  std::optional<Db> db;
  {
    auto opened = index_config(dir).open();
    ASSERT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
  }
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto r = tree_set(db->default_tree, index_key(i), index_value(i, version));
    ASSERT_TRUE(r) << r.error().debug();
    want[index_key(i)] = index_value(i, version);
  }
  close_db(db);
}

// Opens and closes the database: recovery writes its snapshot.
inline void reopen(const std::filesystem::path& dir) {
  std::optional<Db> db;
  auto opened = index_config(dir).open();
  ASSERT_TRUE(opened) << opened.error().debug();
  db.emplace(std::move(*opened));
  close_db(db);
}

// Removes the snapshot files of the database in `dir`: its files as a writer leaves them
// that stopped without the snapshot of a clean close.
inline void remove_snapshots(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> snapshots;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("snap.")) snapshots.push_back(e.path());
  }
  for (const auto& s : snapshots) std::filesystem::remove(s);
}

// Makes the database of `shape` in `dir` (empty or absent); returns what it must serve.
inline std::map<std::string, std::string> make_index_db(const std::filesystem::path& dir, IndexShape shape,
                                                        std::uint32_t entries = 600) {
  std::map<std::string, std::string> want;
  write_entries(dir, 0, entries, 1, want);
  if (shape == IndexShape::NeverOpened) {
    remove_snapshots(dir);
    return want;
  }
  reopen(dir);
  if (shape == IndexShape::Snapshot) return want;
  // Half of them again, and some new ones.
  write_entries(dir, entries / 2, entries / 2 + entries / 4, 2, want);
  return want;
}

// Every file below `dir` with its bytes.
using DirImage = std::map<std::string, std::vector<std::uint8_t>>;

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline DirImage dir_image(const std::filesystem::path& dir) {
  DirImage out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = file_bytes(e.path());
  }
  return out;
}

// The names of the files whose bytes differ, or that only one image has.
inline std::vector<std::string> changed_files(const DirImage& a, const DirImage& b) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) out.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.contains(name)) out.push_back(name);
  }
  return out;
}

inline void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// What an open of `dir` (or with `config`) serves: every entry of the default tree, or the error of the open
// or the one the listing ended with.
struct Served {
  std::optional<Error> open_error;
  std::optional<Error> list_error;
  std::map<std::string, std::string> entries;
  std::vector<std::string> broken;  // check_tree's findings after a whole listing
};

inline Served serve(const Config& config) {
  Served out;
  std::optional<Db> db;
  {
    auto opened = Config(config).open();
    if (!opened) {
      out.open_error = opened.error();
      return out;
    }
    db.emplace(std::move(*opened));
  }
  {
    Iter it(db->default_tree, Bound::unbounded(), Bound::unbounded());
    while (auto next = it.next()) {
      if (!*next) {
        out.list_error = next->error();
        break;
      }
      out.entries.emplace(str((*next)->first), str((*next)->second));
    }
  }
  if (!out.list_error) out.broken = check_tree(db->default_tree);
  close_db(db);
  return out;
}

inline Served serve(const std::filesystem::path& dir) { return serve(index_config(dir)); }

}  // namespace vosk::testing
