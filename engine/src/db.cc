#include "engine/src/db.h"

#include <fcntl.h>

#include <mutex>
#include <string>

#include "base/src/escape.h"
#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/recovery.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kContext = "vosk::context";
constexpr std::string_view kMeta = "vosk::meta";

// The path as text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t j) { return j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0;
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F);
    }
    if (ok && len == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d > 0x8F);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < s.size() && cont(i)) ++i;
    }
  }
  return out;
}

// Makes a tree `name` (an empty leaf below an index root) unless the catalogue has it;
// returns its root.
Result<PageId> default_root(PageCache& pc, const IVec& name, const epoch::Guard& guard) {
  for (;;) {
    auto meta = pc.get_meta(guard);
    if (!meta) return unexpected(std::move(meta).error());
    if (auto root = meta->update()->as_meta().get_root(name)) return *root;

    auto leaf = pc.allocate(Update(Node{}), guard);
    if (!leaf) return unexpected(std::move(leaf).error());
    VOSK_LOG(Trace, kMeta, "allocated pid {} for leaf in new_tree for namespace {:?}", leaf->first, name);
    Node root;
    Index idx;
    idx.keys.emplace_back();
    idx.pointers.push_back(leaf->first);
    root.data = Data(std::move(idx));
    auto index = pc.allocate(Update(std::move(root)), guard);
    if (!index) return unexpected(std::move(index).error());
    VOSK_LOG(Debug, kMeta, "allocated pid {} for root of new_tree {:?}", index->first, name);

    auto set = pc.set_meta_root(name.bytes(), std::nullopt, index->first, guard);
    if (!set) return unexpected(std::move(set).error());
    if (set->done()) return index->first;
    for (auto* page : {&*index, &*leaf}) {
      auto f = pc.free(page->first, page->second, guard);
      if (!f) return unexpected(std::move(f).error());
      if (!f->is_installed()) panic("could not free allocated page");
    }
  }
}

}  // namespace

Result<Db> Config::open(const SysLimitSources& limits) const { return Db::open(*this, limits); }

Result<void> Db::release_cache() const {
  // The records go first and the pages after: a page read back after its page-out records
  // its access after its shard was emptied, so every page in memory afterwards is known to
  // the tracker and can be evicted again. (The other order would forget the records of
  // pages read back in between, and keep those pages until the next release.) A record of
  // a page paged out right after only ranks that page until the tracker evicts it.
  context.pagecache->lru.forget_all();
  if (auto r = context.pagecache->page_out_all(); !r) return r;
  epoch::reclaim_now();
  return {};
}

std::optional<Tree> Db::tenant(Bytes name) const {
  std::shared_lock lock(tenants->mu);
  auto it = tenants->trees.find(IVec(name));
  if (it == tenants->trees.end()) return std::nullopt;
  return it->second;
}

Result<Db> Db::open(const Config& caller, const SysLimitSources& limits) {
  // The checks change the configuration they run on (the cache cap); they run on a copy
  // whose Inner is the open database's own.
  Config config = caller;
  config.make_mut();
  if (auto r = config.run_open_checks(limits); !r) return unexpected(std::move(r).error());

  // A refused open creates no file: a log that is gone is found before `db` is created.
  if (auto present = check_log_present(config); !present) return unexpected(std::move(present).error());
  const std::filesystem::path db_path = config.get_path() / "db";
  int flags = O_RDWR | O_CREAT;
  if (config->create_new) flags |= O_EXCL;
  auto file = File::open(config->file_io, db_path, flags, 0666);
  if (!file) return unexpected(std::move(file).error());
  if (auto l = file->try_lock_exclusive(); !l) {
    std::string os = l.error().is_io() ? l.error().io_error().display() : l.error().display();
    std::string text = fmt::format("could not acquire lock on {}: {}", narvo::debug_quoted(lossy_utf8(db_path.string())), os);
    return unexpected(Error::io(IoError::custom(IoErrorKind::Other, std::move(text))));
  }
  // `db` may have just been made: its name must be durable before the log acknowledges a
  // write in it, or a power cut could take the whole file away with every write in it.
  // The folder is synced on every open (after the lock, so that a refused open syncs
  // nothing of another's); a temporary database skips the durability syncs.
  if (!config->temporary) {
    if (auto s = sync_directory(config->file_io, db_path.parent_path()); !s) return unexpected(std::move(s).error());
  }
  Arc<File> shared = Arc<File>::make(std::move(*file));
  VOSK_LOG(Trace, kContext, "starting context");

  RunningConfig running(config, shared);
  auto pc = PageCache::start(running);
  if (!pc) return unexpected(std::move(pc).error());

  auto slot = std::make_shared<FlusherSlot>();
  if (config->flush_every_ms) {
    auto flusher = std::make_unique<Flusher>("log flusher", *pc, *config->flush_every_ms);
    std::lock_guard g(slot->mu);
    slot->flusher = std::move(flusher);
  }
  Context context(running, std::move(slot), *pc);

  epoch::Guard guard;
  const IVec default_name(kDefaultTreeName);
  auto root = default_root(*context.pagecache, default_name, guard);
  if (!root) return unexpected(std::move(root).error());
  Tree default_tree(default_name, context, *root);

  auto tenants = std::make_shared<Tenants>();
  {
    std::unique_lock lock(tenants->mu);
    auto meta = context.pagecache->get_meta(guard);
    if (!meta) return unexpected(std::move(meta).error());
    for (const auto& [name, pid] : meta->update()->as_meta().inner) {
      bool fresh = tenants->trees.emplace(name, Tree(name, context, pid)).second;
      if (!fresh) panic("assertion failed: tenants.insert(id, tree).is_none()");
    }
  }
  return Db(std::move(context), std::move(default_tree), std::move(tenants));
}

}  // namespace vosk
