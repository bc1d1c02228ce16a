// vosk::Config: the storage engine's settings, the configuration of an open database
// (RunningConfig) with its fatal-error slot, and the persisted settings file `conf`.
//
// A Config is a shared handle (vosk::Arc) of an Inner; copying a Config shares the Inner.
// Every setter first gives this Config a private copy of a shared Inner (all fields copied,
// the fatal-error slot shared by reference), so other holders never see the change.
//
// `conf` (in the database directory) is three lines of text and a 4-byte trailer:
//   "segment_size: 524288\n" "use_compression: false\n" "version: 0.34\n" + CRC-32(text) LE
// 62 bytes with the defaults. It is written, and made durable (file and directory synced),
// when a directory has no usable one, and is then only read and compared: a database is
// never opened with settings that change its on-disk format. A `conf` larger than 1 MiB
// cannot be one the engine wrote: the open fails with Corruption (no location) and the file
// stays as it is.
//
// Threads: a Config may be read from any thread. Setters and `run_open_checks` are for the
// thread that owns this handle, before the database is shared. The fatal-error slot is the
// one field written after open: once, by compare-and-swap, from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/arc.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/sys_limits.h"

namespace vosk {

enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };

std::string_view mode_name(Mode mode) noexcept;

// The first fatal error of a running database. Holds at most one Error.
//
// `set` installs a heap copy by one compare-and-swap from empty; a later error is dropped.
// `get` returns a clone. An installed error is never freed while the slot lives: `reset`
// (the page cache empties the slot at every start) moves it to a retired list freed with the
// slot, so a concurrent `get` never reads freed memory. Any thread may call any member.
class GlobalErrorSlot {
 public:
  GlobalErrorSlot() = default;
  GlobalErrorSlot(const GlobalErrorSlot&) = delete;
  GlobalErrorSlot& operator=(const GlobalErrorSlot&) = delete;
  ~GlobalErrorSlot();

  std::optional<Error> get() const;
  void set(Error error);
  void reset();
  // The address of the stored error (for the Debug form), null when empty.
  const void* address() const noexcept { return current_.load(std::memory_order_acquire); }

 private:
  std::atomic<Error*> current_{nullptr};
  std::mutex retired_mu_;
  std::vector<std::unique_ptr<Error>> retired_;  // guarded by retired_mu_
};

// The settings kept in `conf`.
struct PersistedConfig {
  std::uint64_t segment_size = 0;
  bool use_compression = false;
  std::pair<std::uint64_t, std::uint64_t> version{0, 0};

  // The three lines of `conf` without the trailer.
  std::string text() const;
  // The whole file: text() followed by its CRC-32, little-endian.
  std::vector<std::uint8_t> file_bytes() const;

  friend bool operator==(const PersistedConfig&, const PersistedConfig&) = default;
};

class Config;
class Db;

// The fields of a Config, in declared order. A temporary Inner's directory is removed by
// the destructor of the last living Inner of its lineage that is temporary with that same
// directory (see Lineage).
struct ConfigInner {
  std::uint64_t cache_capacity = 1024ull * 1024 * 1024;
  std::optional<std::uint64_t> flush_every_ms = 500;
  std::uint64_t segment_size = 512 * 1024;
  std::filesystem::path path = "default.vosk";
  bool create_new = false;
  Mode mode = Mode::LowSpace;
  bool temporary = false;
  bool use_compression = false;
  std::uint64_t idgen_persist_interval = 1'000'000;
  std::pair<std::uint64_t, std::uint64_t> version;
  std::filesystem::path tmp_path;
  std::shared_ptr<GlobalErrorSlot> global_error;
  // The database's file layer (file_io.h): every file and folder call of the database goes
  // through it. Shared by every copy; not a setting of the stored format, not in the Debug
  // form.
  std::shared_ptr<FileIo> file_io = FileIo::real();

  ConfigInner();  // the defaults, with a fresh tmp_path and a fresh empty error slot
  ConfigInner(const ConfigInner& other);
  ConfigInner& operator=(const ConfigInner&) = delete;
  ~ConfigInner();

  std::filesystem::path get_path() const;
  std::string debug() const;

 private:
  // The Inners made from one another (a default Inner and its private copies, and theirs),
  // alive at present. The directory of a temporary Inner is removed when the last living
  // Inner of the lineage that is temporary with the same directory goes: not while another
  // copy (e.g. the open database's) still uses it, and not left behind because the Inner
  // that outlives it never asked for a temporary directory.
  struct Lineage {
    std::mutex mu;
    std::vector<const ConfigInner*> alive;  // guarded by mu
  };
  std::shared_ptr<Lineage> lineage_;
};

// The engine's version text; `version` is its first two numbers.
inline constexpr std::string_view kEngineVersion = "0.34.7";

class Config {
 public:
  using Inner = ConfigInner;

  Config();
  Config(const Config&) = default;
  Config(Config&&) noexcept = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) noexcept = default;

  const ConfigInner& inner() const noexcept { return *inner_; }
  const ConfigInner* operator->() const noexcept { return inner_.get(); }
  // A private, changeable Inner (copied first when shared).
  ConfigInner& make_mut() { return inner_.make_mut(); }
  bool shares_inner_with(const Config& other) const noexcept { return inner_.ptr_eq(other.inner_); }

  // Setters, each on a private copy; they return *this for chaining.
  Config& cache_capacity(std::uint64_t v) { make_mut().cache_capacity = v; return *this; }
  Config& flush_every_ms(std::optional<std::uint64_t> v) { make_mut().flush_every_ms = v; return *this; }
  Config& segment_size(std::uint64_t v) { make_mut().segment_size = v; return *this; }
  Config& path(std::filesystem::path v) { make_mut().path = std::move(v); return *this; }
  Config& create_new(bool v) { make_mut().create_new = v; return *this; }
  Config& mode(Mode v) { make_mut().mode = v; return *this; }
  Config& temporary(bool v) { make_mut().temporary = v; return *this; }
  Config& use_compression(bool v) { make_mut().use_compression = v; return *this; }
  Config& idgen_persist_interval(std::uint64_t v) { make_mut().idgen_persist_interval = v; return *this; }
  // The file layer of the database (the real calls by default); tests pass their own.
  Config& file_io(std::shared_ptr<FileIo> v) { make_mut().file_io = std::move(v); return *this; }

  // The database directory: tmp_path for a temporary database with the default path
  // (compared component by component), otherwise path.
  std::filesystem::path get_path() const { return inner_->get_path(); }

  // The checks of the settings; the first failing one gives Unsupported with its text.
  Result<void> validate() const;

  // The opening steps of the configuration, in order: validate, cap cache_capacity by the
  // memory limit, create `blobs` (and the database directory) if missing, then read and
  // compare `conf`, or write it. Leaves what it wrote in place when a later step fails.
  Result<void> run_open_checks(const SysLimitSources& limits = SysLimitSources::host());

  // Lowers cache_capacity to the memory limit when that is smaller (error-level log).
  void limit_cache_max_memory(const SysLimitSources& limits = SysLimitSources::host());

  // `conf` text without its trailer -> the settings; nullopt when a line or value does not
  // parse (logged); Unsupported when a line is not UTF-8.
  static Result<std::optional<PersistedConfig>> read_config(std::span<const std::uint8_t> text);
  // Writes `conf` in `dir` (created or truncated) through `io`, then syncs the file and `dir`.
  static Result<void> write_config(const PersistedConfig& persisted, const std::filesystem::path& dir,
                                   const std::shared_ptr<FileIo>& io);

  PersistedConfig persisted() const;

  // Opens the database (db.h); the checks run on a private copy, so this Config does not
  // change. Callers include engine/src/db.h.
  Result<Db> open(const SysLimitSources& limits = SysLimitSources::host()) const;

  // Config(Inner { cache_capacity: 1073741824, ... })
  std::string debug() const { return "Config(" + inner_->debug() + ")"; }

 private:
  Result<void> ensure_blobs_dir() const;
  Result<void> verify_or_write_conf() const;

  Arc<ConfigInner> inner_;
};

// The configuration of an open database: the Config and the shared handle of `db`.
// Copied freely (both fields are shared handles).
class RunningConfig {
 public:
  RunningConfig(Config inner, Arc<File> file) : inner_(std::move(inner)), file_(std::move(file)) {}

  const Config& config() const noexcept { return inner_; }
  const ConfigInner* operator->() const noexcept { return &inner_.inner(); }
  const Arc<File>& file() const noexcept { return file_; }
  // The database's file layer (Config::file_io).
  const std::shared_ptr<FileIo>& file_io() const noexcept { return inner_->file_io; }

  // A clone of the stored fatal error, if any.
  std::optional<Error> global_error() const { return inner_->global_error->get(); }
  // Stores `error` only when no error is stored yet: the first one wins.
  void set_global_error(Error error) const { inner_->global_error->set(std::move(error)); }
  // Empties the slot (the page cache does this when it starts).
  void reset_global_error() const { inner_->global_error->reset(); }

  // get_path / "blobs" / the lsn in decimal ("-" before a negative one).
  std::filesystem::path blob_path(Lsn lsn) const;

  std::string debug() const;

 private:
  Config inner_;
  Arc<File> file_;
};

// The blob file path of `lsn` below the database directory `db_dir`.
std::filesystem::path blob_path_in(const std::filesystem::path& db_dir, Lsn lsn);

}  // namespace vosk
