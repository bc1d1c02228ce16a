// Simulated power loss for the engine's tests, over the engine's file layer (FileIo).
// Header-only.
//
// A PowerLossFs is a file layer to give the databases below its root (`io()`): every call
// runs for real, and every call that changes a file or a folder below the recorded root is
// also written down, in the order the calls completed (one mutex around each call gives
// that order): creations,
// positional writes, truncations, file syncs (fsync, fdatasync, a waited-for range sync),
// renames, removals, new folders and folder syncs. The workload adds its own marks to the
// same record (for example "the first 12 writes are acknowledged").
//
// A Model replays the record. It keeps for every file the bytes the calls wrote and the
// bytes that its syncs made durable, and for every folder the names it holds and the names
// that its own sync made durable. A name created, renamed or removed is durable only after
// its folder's sync; a folder created is reached after a crash only through durable names
// of every folder above it; fsync of a file makes its bytes and its length durable, never
// its name.
//
// At a simulated power cut (any point of the record) the Model gives the files that
// survive: every durable name with its file's durable bytes, plus, in variants, later
// writes at the granularity of 4 KiB pages: none of them, all of them, a random subset of
// the pages written since the last sync (with the file's length either its durable or its
// latest one), or such a subset with one page torn (only its first 512-byte sectors new).
// `materialize` writes such a state out as a real directory that the engine then opens.
//
// Threads: the record is written by whichever engine thread makes a call (under the
// PowerLossFs mutex); a Model is used by one thread. Any number of PowerLossFs may record
// at once, each the databases given its `io()`; the record is read once those databases
// are closed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/src/crc32.h"
#include "engine/src/pagecache/file_io.h"

namespace vosk::testing {

inline constexpr std::uint64_t kPowerLossPage = 4096;
inline constexpr std::uint64_t kPowerLossSector = 512;

// One recorded call (or a mark of the workload).
struct FsOp {
  enum Kind { Create, Write, Truncate, SyncFile, SyncRange, Rename, Unlink, Mkdir, SyncDir, Mark };
  Kind kind = Mark;
  std::uint64_t node = 0;  // the file or folder written, synced or created
  std::uint64_t dir = 0;   // the folder of `name`
  std::string name;
  std::uint64_t dir2 = 0;  // a rename's target folder and name
  std::string name2;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t mark = 0;
};

inline const char* op_name(FsOp::Kind k) {
  static const char* const names[] = {"create", "write", "truncate", "file sync", "range sync",
                                      "rename", "unlink", "mkdir",  "folder sync", "mark"};
  return names[k];
}

// What a crash keeps of the writes after each file's last sync.
enum class Keep { None, All, Subset, TornPage };

inline const char* keep_name(Keep k) {
  switch (k) {
    case Keep::None: return "none";
    case Keep::All: return "all";
    case Keep::Subset: return "subset";
    case Keep::TornPage: return "torn page";
  }
  return "?";
}

// The files and folders below the root, what was written and what is durable.
class Model {
 public:
  struct FileNode {
    std::vector<std::uint8_t> data;     // as the calls left it
    std::vector<std::uint8_t> durable;  // as the last syncs made it (its length too)
    std::set<std::uint64_t> dirty;      // pages written or cut since they were last durable
  };
  struct DirNode {
    std::map<std::string, std::uint64_t> entries;
    std::map<std::string, std::uint64_t> durable;
  };
  struct Node {
    bool is_dir = false;
    FileNode file;
    DirNode dir;
  };

  // A crash state: relative path -> bytes of every file; folders (relative paths) apart.
  struct State {
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::set<std::string> dirs;
    std::uint64_t hash() const {
      std::uint64_t h = 1469598103934665603ull;
      const auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
      for (const auto& d : dirs) mix(crc32(Bytes(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())));
      for (const auto& [p, b] : files) {
        mix(crc32(Bytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())));
        mix(b.size());
        mix(crc32(Bytes(b.data(), b.size())));
      }
      return h;
    }
  };

  // A model of `root` as it is now, all of it durable (a folder the tests made, or a
  // crash state written out: nothing in it can be lost any more).
  static Model of_directory(const std::filesystem::path& root) {
    Model m;
    m.nodes_[0].is_dir = true;
    m.import(root, 0);
    return m;
  }

  bool is_dir(std::uint64_t node) const { return nodes_.at(node).is_dir; }
  std::uint64_t new_node(bool is_dir) {
    std::uint64_t id = next_++;
    nodes_[id].is_dir = is_dir;
    return id;
  }
  // The node of `name` in folder `dir` as the calls left it, if any.
  std::optional<std::uint64_t> lookup(std::uint64_t dir, const std::string& name) const {
    auto d = nodes_.find(dir);
    if (d == nodes_.end() || !d->second.is_dir) return std::nullopt;
    auto it = d->second.dir.entries.find(name);
    if (it == d->second.dir.entries.end()) return std::nullopt;
    return it->second;
  }

  void apply(const FsOp& op) {
    // A replayed model hands out fresh nodes after the recorded ones.
    if (op.kind == FsOp::Create || op.kind == FsOp::Mkdir) next_ = std::max(next_, op.node + 1);
    switch (op.kind) {
      case FsOp::Create:
        nodes_[op.node].is_dir = false;
        nodes_[op.dir].dir.entries[op.name] = op.node;
        break;
      case FsOp::Mkdir:
        nodes_[op.node].is_dir = true;
        nodes_[op.dir].dir.entries[op.name] = op.node;
        break;
      case FsOp::Write: {
        FileNode& f = nodes_[op.node].file;
        const std::uint64_t end = op.offset + op.bytes.size();
        if (f.data.size() < end) {
          for (std::uint64_t p = f.data.size() / kPowerLossPage; p * kPowerLossPage < end; ++p) f.dirty.insert(p);
          f.data.resize(end, 0);
        }
        std::copy(op.bytes.begin(), op.bytes.end(), f.data.begin() + static_cast<std::ptrdiff_t>(op.offset));
        if (!op.bytes.empty()) {
          for (std::uint64_t p = op.offset / kPowerLossPage; p <= (end - 1) / kPowerLossPage; ++p) f.dirty.insert(p);
        }
        break;
      }
      case FsOp::Truncate: {
        FileNode& f = nodes_[op.node].file;
        const std::uint64_t lo = std::min<std::uint64_t>(op.len, f.data.size());
        const std::uint64_t hi = std::max<std::uint64_t>(op.len, f.data.size());
        for (std::uint64_t p = lo / kPowerLossPage; p * kPowerLossPage < hi; ++p) f.dirty.insert(p);
        f.data.resize(op.len, 0);
        break;
      }
      case FsOp::SyncFile: {
        Node& n = nodes_[op.node];
        if (n.is_dir) {
          n.dir.durable = n.dir.entries;
        } else {
          n.file.durable = n.file.data;
          n.file.dirty.clear();
        }
        break;
      }
      case FsOp::SyncDir:
        nodes_[op.node].dir.durable = nodes_[op.node].dir.entries;
        break;
      case FsOp::SyncRange: {
        // Data pages only: nothing beyond the durable length becomes durable.
        FileNode& f = nodes_[op.node].file;
        const std::uint64_t limit = std::min<std::uint64_t>(f.data.size(), f.durable.size());
        const std::uint64_t lo = std::min(op.offset, limit);
        const std::uint64_t hi = op.len == 0 ? limit : std::min(op.offset + op.len, limit);
        if (lo < hi) {
          std::copy(f.data.begin() + static_cast<std::ptrdiff_t>(lo), f.data.begin() + static_cast<std::ptrdiff_t>(hi),
                    f.durable.begin() + static_cast<std::ptrdiff_t>(lo));
        }
        for (auto it = f.dirty.begin(); it != f.dirty.end();) {
          const std::uint64_t ps = *it * kPowerLossPage;
          const std::uint64_t pe = std::min(ps + kPowerLossPage, std::max<std::uint64_t>(f.data.size(), f.durable.size()));
          if (ps >= lo && pe <= hi && f.data.size() == f.durable.size()) {
            it = f.dirty.erase(it);
          } else {
            ++it;
          }
        }
        break;
      }
      case FsOp::Rename: {
        auto& from = nodes_[op.dir].dir.entries;
        auto it = from.find(op.name);
        if (it == from.end()) break;
        const std::uint64_t node = it->second;
        from.erase(it);
        nodes_[op.dir2].dir.entries[op.name2] = node;
        break;
      }
      case FsOp::Unlink:
        nodes_[op.dir].dir.entries.erase(op.name);
        break;
      case FsOp::Mark:
        break;
    }
  }

  // Whether any file holds writes that are not yet durable.
  bool has_pending_writes() const {
    for (const auto& [id, n] : nodes_) {
      if (!n.is_dir && (!n.file.dirty.empty() || n.file.data.size() != n.file.durable.size())) return true;
    }
    return false;
  }

  // What a power cut now leaves; `rng` chooses the pages of the Subset and TornPage kinds.
  State crash_state(Keep keep, std::mt19937_64& rng) const {
    State s;
    collect(0, "", keep, rng, s);
    return s;
  }

  // The state as the calls left it (every name and every byte, durable or not).
  State latest_state() const {
    State s;
    std::mt19937_64 unused(0);
    collect(0, "", Keep::All, unused, s, /*latest_names=*/true);
    return s;
  }

  // Writes `s` out below `dir` (which must be empty or missing).
  static void materialize(const State& s, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (const auto& d : s.dirs) std::filesystem::create_directories(dir / d);
    for (const auto& [p, bytes] : s.files) {
      std::ofstream out(dir / p, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) ADD_FAILURE() << "could not write " << (dir / p);
    }
  }

 private:
  void import(const std::filesystem::path& path, std::uint64_t dir) {
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory()) {
        std::uint64_t id = new_node(true);
        nodes_[dir].dir.entries[name] = id;
        import(e.path(), id);
      } else {
        std::uint64_t id = new_node(false);
        std::ifstream in(e.path(), std::ios::binary);
        FileNode& f = nodes_[id].file;
        f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        f.durable = f.data;
        nodes_[dir].dir.entries[name] = id;
      }
    }
    nodes_[dir].dir.durable = nodes_[dir].dir.entries;
  }

  void collect(std::uint64_t dir, const std::string& prefix, Keep keep, std::mt19937_64& rng, State& s,
               bool latest_names = false) const {
    const DirNode& d = nodes_.at(dir).dir;
    for (const auto& [name, id] : latest_names ? d.entries : d.durable) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      const Node& n = nodes_.at(id);
      if (n.is_dir) {
        s.dirs.insert(path);
        collect(id, path, keep, rng, s, latest_names);
      } else {
        s.files[path] = file_image(n.file, keep, rng);
      }
    }
  }

  static std::vector<std::uint8_t> file_image(const FileNode& f, Keep keep, std::mt19937_64& rng) {
    if (keep == Keep::None) return f.durable;
    if (keep == Keep::All) return f.data;
    // Subset and TornPage: the length is the durable one or the latest one (a file system
    // may or may not have written the size out); pages written since the last sync each
    // reach the disk or not; beyond the durable bytes a page that did not is zeros.
    const std::uint64_t len = (rng() & 1) ? f.data.size() : f.durable.size();
    std::vector<std::uint8_t> out = f.durable;
    out.resize(len, 0);
    std::vector<std::uint64_t> pages;
    for (std::uint64_t p : f.dirty) {
      if (p * kPowerLossPage < len) pages.push_back(p);
    }
    std::optional<std::uint64_t> torn;
    if (keep == Keep::TornPage && !pages.empty()) torn = pages[rng() % pages.size()];
    for (std::uint64_t p : pages) {
      const bool in = p == torn || (rng() & 1);
      if (!in) continue;
      std::uint64_t lo = p * kPowerLossPage;
      std::uint64_t hi = std::min<std::uint64_t>({lo + kPowerLossPage, len, f.data.size()});
      if (p == torn) hi = std::min(hi, lo + kPowerLossSector * (1 + rng() % (kPowerLossPage / kPowerLossSector - 1)));
      if (lo < hi) {
        std::copy(f.data.begin() + static_cast<std::ptrdiff_t>(lo), f.data.begin() + static_cast<std::ptrdiff_t>(hi),
                  out.begin() + static_cast<std::ptrdiff_t>(lo));
      }
    }
    return out;
  }

  std::map<std::uint64_t, Node> nodes_;
  std::uint64_t next_ = 1;
};

// Records the calls of the engine below `root` that go through `io()`.
class PowerLossFs {
 public:
  explicit PowerLossFs(const std::filesystem::path& root) : PowerLossFs(root, Model::of_directory(root)) {}
  // Goes on from `initial`, a model whose latest state `root` holds (a directory written
  // out from it): what `initial` had not made durable yet stays so, as after a process
  // that was killed while the machine kept running.
  PowerLossFs(const std::filesystem::path& root, Model initial)
      : recorder_(std::make_shared<Recorder>(std::filesystem::weakly_canonical(root), std::move(initial))) {}
  PowerLossFs(const PowerLossFs&) = delete;
  PowerLossFs& operator=(const PowerLossFs&) = delete;

  // The file layer that records: Config::file_io of the databases below the root.
  std::shared_ptr<FileIo> io() const { return recorder_; }

  // A mark of the workload, ordered with the calls around it.
  void mark(std::uint64_t value) {
    std::lock_guard g(recorder_->mu_);
    FsOp op;
    op.kind = FsOp::Mark;
    op.mark = value;
    recorder_->ops_.push_back(std::move(op));
  }

  // The root as the recording began, and every call since (stop the engine first).
  const Model& initial() const { return recorder_->initial_; }
  std::vector<FsOp> ops() const {
    std::lock_guard g(recorder_->mu_);
    return recorder_->ops_;
  }

 private:
  // The file layer itself, shared with the databases that use it (they may hold it a little
  // longer than the PowerLossFs lives).
  class Recorder : public FileIo {
   public:
    Recorder(std::filesystem::path root, Model initial)
        : root_(std::move(root)), initial_(std::move(initial)), live_(initial_) {}

    int open(const char* p, int flags, mode_t mode) override { return on_open(p, flags, mode); }
    int close(int fd) override { return on_close(fd); }
    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return on_pwrite(fd, b, n, o); }
    int fsync(int fd) override { return on_sync(fd, [this](int f) { return FileIo::fsync(f); }); }
    int fdatasync(int fd) override { return on_sync(fd, [this](int f) { return FileIo::fdatasync(f); }); }
    int sync_file_range(int fd, off_t o, off_t n, unsigned flags) override { return on_sync_range(fd, o, n, flags); }
    int ftruncate(int fd, off_t len) override { return on_truncate(fd, len); }
    int rename(const char* from, const char* to) override { return on_rename(from, to); }
    int unlink(const char* p) override { return on_unlink(p, [this](const char* q) { return FileIo::unlink(q); }); }
    int rmdir(const char* p) override { return on_unlink(p, [this](const char* q) { return FileIo::rmdir(q); }); }
    int mkdir(const char* p, mode_t mode) override { return on_mkdir(p, mode); }

   private:
    // The folder node and the name of `path`, when it lies below the root and its folder is
    // known to the model.
    std::optional<std::pair<std::uint64_t, std::string>> place(const char* path) const {
      std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
      if (p.filename().empty()) p = p.parent_path();
      auto rel = p.lexically_relative(root_);
      if (rel.empty() || *rel.begin() == "..") return std::nullopt;
      std::uint64_t dir = 0;
      std::vector<std::string> parts;
      for (const auto& c : rel) parts.push_back(c.string());
      if (parts.size() == 1 && parts[0] == ".") return std::nullopt;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = live_.lookup(dir, parts[i]);
        if (!next || !live_.is_dir(*next)) return std::nullopt;
        dir = *next;
      }
      return std::pair{dir, parts.back()};
    }
    bool is_root(const char* path) const {
      return std::filesystem::absolute(path).lexically_normal().lexically_relative(root_) == ".";
    }

    void record(FsOp op) {
      live_.apply(op);
      ops_.push_back(std::move(op));
    }

    int on_open(const char* path, int flags, mode_t mode) {
      std::lock_guard g(mu_);
      auto where = place(path);
      const std::optional<std::uint64_t> before = where ? live_.lookup(where->first, where->second) : std::nullopt;
      int fd = FileIo::open(path, flags, mode);
      if (fd < 0) return fd;
      if (is_root(path)) {
        fds_[fd] = 0;
        return fd;
      }
      if (!where) return fd;
      std::uint64_t node;
      if (before) {
        node = *before;
      } else {
        node = live_.new_node(false);
        FsOp op;
        op.kind = FsOp::Create;
        op.node = node;
        op.dir = where->first;
        op.name = where->second;
        record(std::move(op));
      }
      if ((flags & O_TRUNC) != 0 && before && !live_.is_dir(node)) {
        FsOp op;
        op.kind = FsOp::Truncate;
        op.node = node;
        op.len = 0;
        record(std::move(op));
      }
      fds_[fd] = node;
      return fd;
    }
    int on_close(int fd) {
      std::lock_guard g(mu_);
      fds_.erase(fd);
      return FileIo::close(fd);
    }
    ssize_t on_pwrite(int fd, const void* buf, size_t len, off_t offset) {
      std::lock_guard g(mu_);
      ssize_t n = FileIo::pwrite(fd, buf, len, offset);
      auto it = fds_.find(fd);
      if (n > 0 && it != fds_.end()) {
        FsOp op;
        op.kind = FsOp::Write;
        op.node = it->second;
        op.offset = static_cast<std::uint64_t>(offset);
        const auto* b = static_cast<const std::uint8_t*>(buf);
        op.bytes.assign(b, b + n);
        record(std::move(op));
      }
      return n;
    }
    template <class Real>
    int on_sync(int fd, Real real) {
      std::lock_guard g(mu_);
      int rc = real(fd);
      auto it = fds_.find(fd);
      if (rc == 0 && it != fds_.end()) {
        FsOp op;
        op.kind = live_.is_dir(it->second) ? FsOp::SyncDir : FsOp::SyncFile;
        op.node = it->second;
        record(std::move(op));
      }
      return rc;
    }
    int on_sync_range(int fd, off_t offset, off_t len, unsigned flags) {
      std::lock_guard g(mu_);
      int rc = FileIo::sync_file_range(fd, offset, len, flags);
      auto it = fds_.find(fd);
      // Only a range sync that writes and waits for the writes makes anything durable.
      if (rc == 0 && it != fds_.end() && (flags & kSyncRangeWaitWriteWait) == kSyncRangeWaitWriteWait) {
        FsOp op;
        op.kind = FsOp::SyncRange;
        op.node = it->second;
        op.offset = static_cast<std::uint64_t>(offset);
        op.len = static_cast<std::uint64_t>(len);
        record(std::move(op));
      }
      return rc;
    }
    int on_truncate(int fd, off_t len) {
      std::lock_guard g(mu_);
      int rc = FileIo::ftruncate(fd, len);
      auto it = fds_.find(fd);
      if (rc == 0 && it != fds_.end()) {
        FsOp op;
        op.kind = FsOp::Truncate;
        op.node = it->second;
        op.len = static_cast<std::uint64_t>(len);
        record(std::move(op));
      }
      return rc;
    }
    int on_rename(const char* from, const char* to) {
      std::lock_guard g(mu_);
      auto a = place(from);
      auto b = place(to);
      int rc = FileIo::rename(from, to);
      if (rc == 0 && a && b) {
        FsOp op;
        op.kind = FsOp::Rename;
        op.dir = a->first;
        op.name = a->second;
        op.dir2 = b->first;
        op.name2 = b->second;
        record(std::move(op));
      } else if (rc == 0 && (a || b)) {
        ADD_FAILURE() << "a rename across the recorded root: " << from << " -> " << to;
      }
      return rc;
    }
    template <class Real>
    int on_unlink(const char* path, Real real) {
      std::lock_guard g(mu_);
      auto where = place(path);
      int rc = real(path);
      if (rc == 0 && where) {
        FsOp op;
        op.kind = FsOp::Unlink;
        op.dir = where->first;
        op.name = where->second;
        record(std::move(op));
      }
      return rc;
    }
    int on_mkdir(const char* path, mode_t mode) {
      std::lock_guard g(mu_);
      auto where = place(path);
      int rc = FileIo::mkdir(path, mode);
      if (rc == 0 && where) {
        FsOp op;
        op.kind = FsOp::Mkdir;
        op.node = live_.new_node(true);
        op.dir = where->first;
        op.name = where->second;
        record(std::move(op));
      }
      return rc;
    }

    friend class PowerLossFs;
    const std::filesystem::path root_;
    const Model initial_;
    mutable std::mutex mu_;
    Model live_;                                 // guarded by mu_
    std::vector<FsOp> ops_;                      // guarded by mu_
    std::unordered_map<int, std::uint64_t> fds_;  // guarded by mu_
  };

  std::shared_ptr<Recorder> recorder_;
};

}  // namespace vosk::testing
