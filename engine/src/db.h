// Db: an open database, and its opening (`Config::open`).
//
// Opening, in order: the configuration's checks (on a private copy; the caller's Config
// is left as it was), `db` opened (created when absent) and locked with an exclusive,
// non-blocking flock, the page cache started (recovery from the snapshot and the log), the
// flusher thread started when the configuration has a flush period, the default tree
// "__vosk__default" created when the catalogue has none, and a handle made for every tree
// of the catalogue. A failed step releases what was built; files written stay.
//
// A second open of a database that is open (in this process or another) fails with an Io
// error of kind Other: `could not acquire lock on "<path of db>": <system message>`.
//
// Closing follows from the releases: each tree handle flushes the log when its last copy
// goes; the last Context copy stops the flusher, then releases the page cache, then the
// configuration (a temporary database's directory is removed only then) and `db`, whose
// lock goes with it, so the directory can be opened again at once.
//
// Threads: a Db may be copied and used from any thread. Log targets `vosk::context`,
// `vosk::meta`.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "engine/src/config.h"
#include "engine/src/context.h"
#include "engine/src/iter.h"
#include "engine/src/sys_limits.h"
#include "engine/src/tree.h"

namespace vosk {

inline constexpr std::string_view kDefaultTreeName = "__vosk__default";

struct IVecHash {
  std::size_t operator()(const IVec& v) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
};

// A handle for every tree of the catalogue, by name.
struct Tenants {
  mutable std::shared_mutex mu;
  std::unordered_map<IVec, Tree, IVecHash> trees;  // guarded by mu; written only by open
};

class Db {
 public:
  // Config::open with the memory limits read from `limits`.
  static Result<Db> open(const Config& config, const SysLimitSources& limits);

  // The default tree's iterator over [lo, hi).
  Iter range(Bound lo, Bound hi) const { return Iter(default_tree, std::move(lo), std::move(hi)); }
  // The handle of the tree `name`, if the catalogue had it at open.
  std::optional<Tree> tenant(Bytes name) const;

  // Gives back the memory the page cache holds only to be fast: the cache's recency
  // records are forgotten, then every cached page's contents are dropped (its fragments
  // stay in the log, and the next read of the page reads them back, as after an
  // eviction), then everything the epoch allows is reclaimed.
  // What the database stores is unchanged, and it may be read and written meanwhile: a
  // page read back during the release is known to the recency records afterwards (and
  // can be evicted as any other). For a process that goes idle. Must not be called while
  // the calling thread holds a guard or an LRU shard's lock byte.
  Result<void> release_cache() const;

  Context context;
  Tree default_tree;
  std::shared_ptr<Tenants> tenants;

 private:
  Db(Context c, Tree t, std::shared_ptr<Tenants> ts)
      : context(std::move(c)), default_tree(std::move(t)), tenants(std::move(ts)) {}
};

}  // namespace vosk
