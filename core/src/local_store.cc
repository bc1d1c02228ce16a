/*
 * Opens the store's two parts and lists its file index. open_in makes the chunk directory and
 * opens the database. IndexCursor walks the database's "file:" key range one engine step at a
 * time, either decoding each value into a FileEntry or appending it as JSON text. list_files
 * drains a cursor into a vector and stops at the first error, and get_chunk passes reads to
 * ChunkFiles. An engine error or an unreadable value sets done_, so every later call on that
 * cursor returns nullopt.
 */
#include "core/src/local_store.h"

#include <system_error>

#include "core/src/data_dir.h"

namespace narvo::core {

Expected<Store, CoreError> Store::open() { return open_in(data_dir()); }

Expected<Store, CoreError> Store::open_in(const std::filesystem::path& dir) {
  std::filesystem::path chunks = dir / "data";
  std::error_code ec;
  std::filesystem::create_directories(chunks, ec);
  // An existing directory sets no error; any other failure carries the OS error code into IoError.
  if (ec) return unexpected(CoreError::io(IoError::from_os(ec.value())));

  vosk::Config config;
  config.path(dir / "index.db");
  auto db = config.open();
  if (!db) return unexpected(CoreError::from_engine(db.error()));
  return Store(std::move(chunks), std::move(*db));
}

namespace {

class IndexCursor final : public FileCursor {
 public:
  // kHi is kLo with its last character ':' replaced by the next byte, ';'. The half-open range
  // therefore holds exactly the keys beginning "file:": "file:a" falls inside, "file;" does not.
  explicit IndexCursor(const vosk::Db& db)
      : iter_(db.range(vosk::Bound::included(vosk::IVec(kLo)), vosk::Bound::excluded(vosk::IVec(kHi)))) {}

  // Takes one engine step, then decodes it. The result is nullopt at the end, the error of the
  // step or the decode, or the entry.
  std::optional<Expected<FileEntry, CoreError>> next() override {
    using Step = Expected<FileEntry, CoreError>;
    auto value = step();
    if (!value) return std::nullopt;
    if (!*value) return Step(unexpected(std::move(*value).error()));
    auto entry = read(**value);
    if (!entry) return Step(unexpected(std::move(entry).error()));
    return Step(std::move(*entry));
  }

  // A value already in its written form is copied as it stands. If decoding fails, nothing is
  // appended, because rewritten writes only after a successful read.
  std::optional<Expected<void, CoreError>> next_json(std::string& out) override {
    using Step = Expected<void, CoreError>;
    auto value = step();
    if (!value) return std::nullopt;
    if (!*value) return Step(unexpected(std::move(*value).error()));
    const vosk::IVec& v = **value;
    // A record stored in its written form is its own text; any other is read and written.
    if (is_written_file_entry(std::span<const std::uint8_t>(v.data(), v.size()))) {
      out.append(reinterpret_cast<const char*>(v.data()), v.size());
      return Step();
    }
    return rewritten(v, out);
  }

  // The raw value is moved into `stored` for the caller. A non-empty value is appended without
  // checking it with is_written_file_entry.
  std::optional<Expected<void, CoreError>> next_stored(std::string& out, vosk::IVec& stored) override {
    using Step = Expected<void, CoreError>;
    auto value = step();
    if (!value) return std::nullopt;
    if (!*value) return Step(unexpected(std::move(*value).error()));
    stored = std::move(**value);
    if (stored.empty()) return rewritten(stored, out);  // no written entry: handled here
    out.append(reinterpret_cast<const char*>(stored.data()), stored.size());
    return Step();
  }

 private:
  // The next value of the range, one engine step; nullopt at its end.
  std::optional<Expected<vosk::IVec, CoreError>> step() {
    using Step = Expected<vosk::IVec, CoreError>;
    if (done_) return std::nullopt;
    std::optional<vosk::Result<std::pair<vosk::IVec, vosk::IVec>>> next = iter_.next();
    // The end of the range and an engine error both set done_, so the iterator is never advanced
    // again after either.
    if (!next) {
      done_ = true;
      return std::nullopt;
    }
    if (!*next) {
      done_ = true;
      return Step(unexpected(CoreError::from_engine(next->error())));
    }
    return Step(std::move((*next)->second));
  }

  // A value not in the written form, read and written; an unreadable one ends the listing.
  Expected<void, CoreError> rewritten(const vosk::IVec& v, std::string& out) {
    auto entry = read(v);
    if (!entry) return unexpected(std::move(entry).error());
    write_json(out, *entry);
    return {};
  }

  // The entry of a value; an unreadable one ends the listing.
  Expected<FileEntry, CoreError> read(const vosk::IVec& value) {
    auto entry = file_entry_from_json(std::span<const std::uint8_t>(value.data(), value.size()));
    if (!entry) {
      done_ = true;
      return unexpected(CoreError::serialization(std::move(entry).error()));
    }
    return std::move(*entry);
  }

  static constexpr std::string_view kLo = "file:";
  static constexpr std::string_view kHi = "file;";
  vosk::Iter iter_;
  bool done_ = false;
};

}  // namespace

Expected<void, CoreError> Store::release_cache() const {
  if (auto r = database_.release_cache(); !r) return unexpected(CoreError::from_engine(r.error()));
  return {};
}

// Each cursor holds its own range iterator over the shared database, so several listings can run
// at once.
std::unique_ptr<FileCursor> Store::files() const { return std::make_unique<IndexCursor>(database_); }

// Stops at the first error and returns no partial list.
Expected<std::vector<FileEntry>, CoreError> Store::list_files() const {
  IndexCursor cursor(database_);
  std::vector<FileEntry> entries;
  while (auto step = cursor.next()) {
    if (!*step) return unexpected(std::move(*step).error());
    entries.push_back(std::move(**step));
  }
  return entries;
}

Expected<std::optional<std::vector<std::uint8_t>>, CoreError> Store::get_chunk(const ChunkId& id,
                                                                                    std::size_t max_size) const {
  return chunks_.read(id, max_size);
}

}  // namespace narvo::core
