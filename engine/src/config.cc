/*
 * Builds and checks the storage engine's configuration: default settings with a per-process
 * temporary directory, the first-fatal-error slot, the bytes of the `conf` settings file, and the
 * checks an open runs. A Config holds a shared Inner, and setters copy it before they change it.
 * Each Inner enters itself in a shared Lineage, so that the last living temporary holder of a
 * directory removes it. run_open_checks runs validate, limit_cache_max_memory, ensure_blobs_dir
 * and verify_or_write_conf in that order. The last of these writes `conf` through write_config, or
 * parses it with read_config and compares it with the current settings.
 */
#include "engine/src/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <system_error>

#include "base/src/escape.h"
#include "base/src/utf8.h"
#include "engine/src/crc32.h"
#include "engine/src/ivec.h"
#include "engine/src/log.h"

namespace vosk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vosk::config";
// 1 MiB is 1048576 bytes. verify_or_write_conf refuses a larger `conf` before reading any of it.
constexpr std::uint64_t kMaxConfSize = 1024 * 1024;

// The salt needs 128 bits: nanoseconds since the epoch take about 61 bits, and shifted left by 48
// they would wrap a 64-bit value.
__extension__ typedef unsigned __int128 U128;

// Shared by all threads. Each call to fresh_tmp_path takes a distinct value, so two calls in the
// same nanosecond from one process still differ.
std::atomic<std::uint64_t> g_salt_counter{0};

// std::to_string has no 128-bit overload. Digits come out least significant first and are inserted
// at the front. For 305 the loop gives "5", then "05", then "305". Zero is special-cased because
// the loop would otherwise return an empty string.
std::string u128_decimal(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// (ns since the epoch << 48) + (pid << 16) + counter, all in 128 bits: every default
// configuration of the process gets its own temporary directory.
fs::path fresh_tmp_path() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The process id sits at bits 16 to 47 and the counter is added at bit 0. For pid 7 and counter
  // 2, the low 48 bits are 7*65536+2 = 458754.
  U128 salt = (static_cast<U128>(static_cast<std::uint64_t>(ns)) << 48) +
              (static_cast<U128>(static_cast<std::uint32_t>(getpid())) << 16) +
              static_cast<U128>(g_salt_counter.fetch_add(1));
  return fs::path("/dev/shm/pagecache.tmp." + u128_decimal(salt));
}

// Accepts only ASCII digits, optionally after one '+' when allow_plus is set. An empty string,
// '-', spaces and overflow all give nullopt. The check before multiplying rejects any v for which
// v*10+d would pass UINT64_MAX: "18446744073709551615" parses, and "18446744073709551616" fails on
// its last digit.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Takes the first two dot-separated numbers; a missing or non-numeric piece becomes 0. "0.34.7"
// gives {0, 34}, and "3" gives {3, 0}.
std::pair<std::uint64_t, std::uint64_t> version_of(std::string_view text) {
  auto dot = text.find('.');
  auto major = parse_u64(text.substr(0, dot), false).value_or(0);
  auto rest = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto minor = parse_u64(rest.substr(0, rest.find('.')), false).value_or(0);
  return {major, minor};
}

// Compared component by component: repeated separators, a trailing separator and "."
// inside the path make no difference; a leading "." does.
bool is_default_path(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p) {
    std::string s = c.string();
    // A "." is kept only as the first component. "./default.vosk" keeps two parts and is not the
    // default, while "default.vosk/." and "default.vosk/" reduce to one part and are.
    if (s.empty() || (s == "." && !parts.empty())) continue;
    parts.push_back(std::move(s));
  }
  return parts.size() == 1 && parts[0] == "default.vosk";
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Wraps an Error as the failure value of a Result.
Unexpected<Error> io(Error e) { return unexpected(std::move(e)); }

}  // namespace

// Any value other than LowSpace is named HighThroughput.
std::string_view mode_name(Mode mode) noexcept {
  return mode == Mode::LowSpace ? "LowSpace" : "HighThroughput";
}

// ---- GlobalErrorSlot ----

GlobalErrorSlot::~GlobalErrorSlot() { delete current_.load(std::memory_order_acquire); }

// Returns a clone, so the caller's copy does not depend on the slot. The acquire load pairs with
// the compare-and-swap in set, which makes the stored Error's contents visible.
std::optional<Error> GlobalErrorSlot::get() const {
  const Error* e = current_.load(std::memory_order_acquire);
  if (e == nullptr) return std::nullopt;
  return e->clone();
}

// The unique_ptr owns the copy until the swap succeeds. If the slot is already full, the swap
// fails, the copy is freed when `block` goes out of scope, and the new error is dropped.
void GlobalErrorSlot::set(Error error) {
  auto block = std::make_unique<Error>(std::move(error));
  Error* expected = nullptr;
  if (current_.compare_exchange_strong(expected, block.get(), std::memory_order_acq_rel)) {
    block.release();
  }
}

// The old error is retired instead of deleted, because a concurrent get may still be cloning it.
// Retired errors are freed only when the slot itself is destroyed.
void GlobalErrorSlot::reset() {
  Error* old = current_.exchange(nullptr, std::memory_order_acq_rel);
  if (old == nullptr) return;
  std::lock_guard<std::mutex> g(retired_mu_);
  retired_.emplace_back(old);
}

// ---- PersistedConfig ----

std::string PersistedConfig::text() const {
  return fmt::format("segment_size: {}\nuse_compression: {}\nversion: {}.{}\n", segment_size,
                     bool_text(use_compression), version.first, version.second);
}

std::vector<std::uint8_t> PersistedConfig::file_bytes() const {
  std::string t = text();
  std::vector<std::uint8_t> out(t.begin(), t.end());
  std::uint32_t crc = crc32(out);
  // Appends the CRC low byte first: 0x11223344 becomes 44 33 22 11. verify_or_write_conf rebuilds
  // it in the same order.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return out;
}

// ---- ConfigInner ----

ConfigInner::ConfigInner()
    : version(version_of(kEngineVersion)),
      tmp_path(fresh_tmp_path()),
      global_error(std::make_shared<GlobalErrorSlot>()),
      lineage_(std::make_shared<Lineage>()) {
  // No lock is taken because the Lineage was just made and no other Inner can reach it yet.
  lineage_->alive.push_back(this);
}

ConfigInner::ConfigInner(const ConfigInner& o)
    : cache_capacity(o.cache_capacity),
      flush_every_ms(o.flush_every_ms),
      segment_size(o.segment_size),
      path(o.path),
      create_new(o.create_new),
      mode(o.mode),
      temporary(o.temporary),
      use_compression(o.use_compression),
      idgen_persist_interval(o.idgen_persist_interval),
      version(o.version),
      tmp_path(o.tmp_path),
      global_error(o.global_error),
      file_io(o.file_io),
      lineage_(o.lineage_) {
  // Copies of one lineage may be made and destroyed on different threads, so `alive` changes only
  // under its mutex.
  std::lock_guard<std::mutex> g(lineage_->mu);
  lineage_->alive.push_back(this);
}

// Removes itself from the lineage first, then looks for any other living Inner that is temporary
// with the same directory. Example: a default temporary Inner A is copied into B for an open
// database. When A goes, B still uses the directory, so it stays; when B goes, the directory is
// removed. Removal runs outside the lock, and its errors are ignored through `ec`.
ConfigInner::~ConfigInner() {
  bool remove = false;
  fs::path dir;
  {
    std::lock_guard<std::mutex> g(lineage_->mu);
    auto& alive = lineage_->alive;
    // Every constructor adds `this`, so find always succeeds here.
    alive.erase(std::find(alive.begin(), alive.end(), this));
    if (temporary) {
      dir = get_path();
      remove = std::none_of(alive.begin(), alive.end(),
                            [&](const ConfigInner* other) { return other->temporary && other->get_path() == dir; });
    }
  }
  if (remove) {
    VOSK_LOG(Debug, kTarget, "removing temporary storage file {}", narvo::debug_quoted(dir.string()));
    std::error_code ec;
    fs::remove_all(dir, ec);  // a symbolic link is removed itself, not followed
  }
}

fs::path ConfigInner::get_path() const {
  // tmp_path is used only when the Inner is both temporary and on the default path. A temporary
  // Inner with an explicit path uses that path, and the destructor removes that path instead.
  if (temporary && is_default_path(path)) {
    return tmp_path;
  }
  return path;
}

std::string ConfigInner::debug() const {
  // Prints an unset flush period as None and a set one as Some(n). The error slot appears as the
  // address of its stored error, which is null when the slot is empty.
  std::string flush = flush_every_ms ? fmt::format("Some({})", *flush_every_ms) : "None";
  return fmt::format(
      "Inner {{ cache_capacity: {}, flush_every_ms: {}, segment_size: {}, path: {}, "
      "create_new: {}, mode: {}, temporary: {}, use_compression: {}, idgen_persist_interval: {}, "
      "version: ({}, {}), tmp_path: {}, global_error: {} }}",
      cache_capacity, flush, segment_size, narvo::debug_quoted(path.string()), bool_text(create_new),
      mode_name(mode), bool_text(temporary), bool_text(use_compression), idgen_persist_interval,
      version.first, version.second, narvo::debug_quoted(tmp_path.string()), fmt::ptr(global_error->address()));
}

// ---- Config ----

Config::Config() : inner_(Arc<ConfigInner>::make()) {}

PersistedConfig Config::persisted() const {
  return PersistedConfig{inner_->segment_size, inner_->use_compression, inner_->version};
}

Result<void> Config::validate() const {
  const ConfigInner& c = *inner_;
  auto fail = [](const char* text) -> Result<void> { return unexpected(Error::unsupported(text)); };
  // n & (n-1) clears the lowest set bit, so it is zero only for powers of two. Zero is tested on
  // its own because 0 & UINT64_MAX is also 0. 3000 fails this check, 128 passes it but fails the
  // next one, and 32 MiB fails the 16 MiB bound.
  if (c.segment_size == 0 || (c.segment_size & (c.segment_size - 1)) != 0) {
    return fail("segment_size should be a power of 2");
  }
  if (c.segment_size < 256) {
    return fail("segment_size should be hundreds of kb at minimum, and we won't start if below 256");
  }
  if (c.segment_size > 16 * 1024 * 1024) return fail("segment_size should be <= 16mb");
  // With these checks, use_compression set to true is always refused.
  if (c.use_compression) return fail("the 'compression' feature must be enabled");
  if (c.idgen_persist_interval == 0) return fail("idgen_persist_interval must be above 0");
  // The cache's shards need a byte each at least: refused here, before an open writes
  // anything, rather than when the page cache is built after recovery.
  if (c.cache_capacity < 256) return fail("Please configure the cache capacity to be at least 256 bytes");
  return {};
}

void Config::limit_cache_max_memory(const SysLimitSources& limits) {
  std::uint64_t limit = get_memory_limit(limits);
  // A limit of 0 is taken as no limit. make_mut runs only when the capacity is lowered, so
  // otherwise the Inner stays shared. Example: 1 GiB capacity with a 512 MiB limit becomes
  // 536870912.
  if (limit != 0 && limit < inner_->cache_capacity) {
    make_mut().cache_capacity = limit;
    VOSK_LOG(Error, kTarget, "cache capacity is limited to the cgroup memory limit: {} bytes", limit);
  }
}

Result<void> Config::ensure_blobs_dir() const {
  fs::path blobs = get_path() / "blobs";
  struct ::stat st{};
  // Any existing entry named blobs counts as done, and nothing is synced in that case.
  if (::stat(blobs.c_str(), &st) == 0) return {};
  // Every folder made here (the database directory too, when it is new) has its entry
  // synced into its parent, so that it survives a crash.
  if (auto r = create_directories_durably(inner_->file_io, blobs); !r) return io(std::move(r).error());
  // After creation, the blobs directory itself is synced as well.
  return sync_directory(inner_->file_io, blobs);
}

Result<void> Config::verify_or_write_conf() const {
  fs::path dir = get_path();
  fs::path conf = dir / "conf";
  auto opened = File::open(inner_->file_io, conf, O_RDONLY);
  if (!opened) {
    // Only a missing file (ENOENT) leads to writing a fresh `conf`; any other open error is
    // returned.
    if (opened.error().io_error().raw_os_error() == ENOENT) return write_config(persisted(), dir, inner_->file_io);
    return io(std::move(opened).error());
  }
  File file = std::move(*opened);
  auto size = file.len();
  if (!size) return io(std::move(size).error());
  // At most 8 bytes leaves at most 4 bytes of text before the 4-byte trailer, too short for a
  // valid `conf`, so the file is rewritten with the current settings.
  if (*size <= 8) {
    VOSK_LOG(Warn, kTarget, "empty/corrupt configuration file found");
    // Replaces the read handle with an empty File before write_config reopens the file to truncate
    // it.
    file = File();
    return write_config(persisted(), dir, inner_->file_io);
  }
  // No engine writes a conf near this size (its three lines take well under 100 bytes):
  // such a file is damaged, and it is not read into memory.
  if (*size > kMaxConfSize) return unexpected(Error::corruption());
  auto bytes = file.read_from(0);
  if (!bytes) return io(std::move(bytes).error());
  if (bytes->size() <= 4) {
    // Shrunk since its size was read: nothing usable is left.
    VOSK_LOG(Warn, kTarget, "empty/corrupt configuration file found");
    file = File();
    return write_config(persisted(), dir, inner_->file_io);
  }
  // The text is everything but the last four bytes. The trailer is read again from the file at
  // offset size-4.
  std::span<const std::uint8_t> text(bytes->data(), bytes->size() - 4);
  std::uint8_t trailer[4];
  if (auto r = file.pread_exact(trailer, bytes->size() - 4); !r) return r;
  std::uint32_t stored = std::uint32_t{trailer[0]} | std::uint32_t{trailer[1]} << 8 |
                         std::uint32_t{trailer[2]} << 16 | std::uint32_t{trailer[3]} << 24;
  // A mismatch is only logged. Parsing continues, and the comparison below decides whether the
  // open proceeds.
  if (crc32(text) != stored) {
    VOSK_LOG(Warn, kTarget, "crc for settings file {} failed! can't verify that config is safe",
             narvo::debug_quoted(conf.string()));
  }
  auto parsed = read_config(text);
  file = File();
  if (!parsed) return io(std::move(parsed).error());
  // An unparseable `conf` is treated like a missing one and rewritten with the current settings. A
  // non-UTF-8 line returned an error just above instead, so that file is kept.
  if (!parsed->has_value()) return write_config(persisted(), dir, inner_->file_io);
  const PersistedConfig& old = **parsed;
  const ConfigInner& c = *inner_;
  // Compared in order: compression, segment size, then version; the first difference fails with
  // Unsupported. Only major and minor are compared, so engine "0.34.7" matches a stored 0.34.
  if (old.use_compression != c.use_compression) {
    return unexpected(Error::unsupported(fmt::format(
        "cannot change compression values across restarts. old value of use_compression loaded "
        "from disk: {}, currently set value: {}.",
        bool_text(old.use_compression), bool_text(c.use_compression))));
  }
  if (old.segment_size != c.segment_size) {
    return unexpected(Error::unsupported(fmt::format(
        "cannot change the io buffer size across restarts. please change it back to {}",
        old.segment_size)));
  }
  if (old.version != c.version) {
    return unexpected(Error::unsupported(fmt::format(
        "This database was created using pagecache version {}.{}, but our pagecache version is "
        "{}.{}. Please perform an upgrade using the vosk::Db::export and vosk::Db::import methods.",
        old.version.first, old.version.second, c.version.first, c.version.second)));
  }
  return {};
}

Result<void> Config::run_open_checks(const SysLimitSources& limits) {
  // A failed validation returns before anything touches the filesystem.
  if (auto r = validate(); !r) return r;
  limit_cache_max_memory(limits);
  if (auto r = ensure_blobs_dir(); !r) return r;
  return verify_or_write_conf();
}

Result<std::optional<PersistedConfig>> Config::read_config(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::map<std::string_view, std::string_view> values;
  // Each line is split at the first ": ". When a key repeats, the map keeps the last value, and
  // unknown keys are ignored. Keys and values are views into `bytes`. A blank line has no ": " and
  // makes the whole file unparseable, but a final newline ends the loop cleanly.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A trailing '\r' is dropped only from lines that ended in a newline, not from an unterminated
    // last line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!narvo::is_valid_utf8(line)) {
      VOSK_LOG(Error, kTarget, "failed to parse persisted config as UTF-8. This changed in vosk version 0.29");
      return unexpected(Error::unsupported(
          "failed to open database that may have been created using a vosk version earlier than 0.29"));
    }
    auto sep = line.find(": ");
    if (sep == std::string_view::npos) {
      VOSK_LOG(Error, kTarget, "failed to parse persisted config line: {}", line);
      return std::optional<PersistedConfig>();
    }
    std::string_view value = line.substr(sep + 2);
    // "version: 0.34: x" keeps "0.34".
    value = value.substr(0, value.find(": "));  // further pieces are ignored
    values[line.substr(0, sep)] = value;
  }
  auto missing = [](std::string_view key) {
    VOSK_LOG(Error, kTarget, "failed to retrieve required configuration parameter: {}", key);
    return std::optional<PersistedConfig>();
  };
  auto bad = [](std::string_view what, std::string_view value) {
    VOSK_LOG(Error, kTarget, "failed to parse {}: {}", what, value);
    return std::optional<PersistedConfig>();
  };
  PersistedConfig out;
  auto ss = values.find("segment_size");
  if (ss == values.end()) return missing("segment_size");
  // segment_size may carry a leading '+', as in "+524288"; the version numbers may not.
  auto seg = parse_u64(ss->second, true);
  if (!seg) return bad("segment_size value", ss->second);
  out.segment_size = *seg;

  auto uc = values.find("use_compression");
  if (uc == values.end()) return missing("use_compression");
  // Only the exact texts "true" and "false" are accepted.
  if (uc->second == "true") {
    out.use_compression = true;
  } else if (uc->second == "false") {
    out.use_compression = false;
  } else {
    return bad("use_compression value", uc->second);
  }

  auto ver = values.find("version");
  if (ver == values.end()) return missing("version");
  std::string_view v = ver->second;
  // "0.34" gives {0, 34} and "0.34.7" gives {0, 34}. "1" fails for lack of a minor number, and
  // ".5" fails on its empty major.
  auto dot = v.find('.');
  std::string_view major = v.substr(0, dot);
  // Splitting always yields a first piece (possibly empty), so the "no first piece" case of
  // the format cannot occur; an empty first piece fails as a number below.
  auto maj = parse_u64(major, false);
  if (!maj) return bad("major version value from line", v);
  if (dot == std::string_view::npos) return bad("minor version value", v);
  std::string_view rest = v.substr(dot + 1);
  auto min = parse_u64(rest.substr(0, rest.find('.')), false);
  if (!min) return bad("minor version value from line", v);
  out.version = {*maj, *min};
  return std::optional<PersistedConfig>(out);
}

Result<void> Config::write_config(const PersistedConfig& persisted, const fs::path& dir,
                                  const std::shared_ptr<FileIo>& file_io) {
  // Creates the file with mode 0666, which the process umask may narrow, and truncates any old
  // contents. If a later step fails, whatever was written stays in place.
  auto bytes = persisted.file_bytes();
  auto file = File::open(file_io, dir / "conf", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return io(std::move(file).error());
  if (auto r = file->pwrite_all(bytes, 0); !r) return r;
  // The settings decide how `db` is read: they are made durable before the open goes on.
  if (auto r = file->sync_all(); !r) return r;
  *file = File();
  // Syncing the directory makes the new file's entry survive a crash, not just its contents.
  return sync_directory(file_io, dir);
}

// ---- RunningConfig ----

fs::path blob_path_in(const fs::path& db_dir, Lsn lsn) { return db_dir / "blobs" / std::to_string(lsn); }

// Goes through get_path, so a temporary database on the default path keeps its blobs under
// tmp_path. Lsn 42 gives <dir>/blobs/42.
fs::path RunningConfig::blob_path(Lsn lsn) const { return blob_path_in(inner_.get_path(), lsn); }

std::string RunningConfig::debug() const {
  // An empty file handle prints as None.
  return "RunningConfig { inner: " + inner_.debug() + ", file: " + (file_ ? file_->debug() : "None") + " }";
}

}  // namespace vosk
