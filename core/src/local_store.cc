#include "core/src/local_store.h"

#include <system_error>

#include "core/src/data_dir.h"
#include "engine/src/concurrency_gate.h"
#include "engine/src/stats.h"

namespace narvo::core {

vosk::Expected<Store, CoreError> Store::open() { return open_in(data_dir()); }

vosk::Expected<Store, CoreError> Store::open_in(const std::filesystem::path& dir) {
  std::filesystem::path chunks = dir / "data";
  std::error_code ec;
  std::filesystem::create_directories(chunks, ec);
  if (ec) return vosk::unexpected(CoreError::io(IoError::from_os(ec.value())));

  vosk::Config config;
  config.path(dir / "index.db");
  auto db = config.open();
  if (!db) return vosk::unexpected(CoreError::from_engine(db.error()));
  return Store(std::move(chunks), std::move(*db));
}

vosk::Expected<std::vector<FileEntry>, CoreError> Store::list_files() const {
  static constexpr std::string_view kLo = "file:";
  static constexpr std::string_view kHi = "file;";
  vosk::Iter iter = database_.range(vosk::Bound::included(vosk::IVec(kLo)), vosk::Bound::excluded(vosk::IVec(kHi)));
  std::vector<FileEntry> entries;
  for (;;) {
    std::optional<vosk::Result<std::pair<vosk::IVec, vosk::IVec>>> step;
    {
      vosk::EngineStats::get();
      vosk::ConcurrencyGate::ReadGuard gate(vosk::ConcurrencyGate::get());
      step = iter.next();
    }
    if (!step) return entries;
    if (!*step) return vosk::unexpected(CoreError::from_engine(step->error()));
    const vosk::IVec& value = (*step)->second;
    auto entry = file_entry_from_json(std::span<const std::uint8_t>(value.data(), value.size()));
    if (!entry) return vosk::unexpected(CoreError::serialization(std::move(entry).error()));
    entries.push_back(std::move(*entry));
  }
}

vosk::Expected<std::optional<std::vector<std::uint8_t>>, CoreError> Store::get_chunk(const ChunkId& id,
                                                                                    std::size_t max_size) const {
  return chunks_.read(id, max_size);
}

}  // namespace narvo::core
