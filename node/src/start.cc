#include "node/src/start.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/src/chunk_files.h"
#include "core/src/io_error.h"
#include "core/src/records.h"
#include "engine/src/config.h"
#include "engine/src/db.h"

#include "core/src/config.h"
#include "core/src/data_dir.h"
#include "core/src/keyfile.h"
#include "core/src/log.h"
#include "node/src/daemon.h"
#include "node/src/password.h"
#include "node/src/pid_file.h"

namespace narvo::node {

namespace {

constexpr const char* kTarget = "narvo_node";

// Steps 1 to 3: nothing is logged or written before the password is proven.
vosk::Expected<void, Error> check_and_unlock() {
  if (const auto pid = running_daemon_pid()) {
    return vosk::unexpected(plain_error(fmt::format("Daemon is already running (PID: {})", *pid)));
  }
  const auto dir = core::data_dir();
  struct stat st {};
  if (::stat((dir / "config.json").c_str(), &st) != 0) {
    return vosk::unexpected(plain_error("Not initialized. Run 'narvo init' first."));
  }

  auto password = read_password();
  if (!password) return vosk::unexpected(plain_error(password.error().message()));
  auto keyfile = core::KeyFile::load(dir);
  if (!keyfile) return vosk::unexpected(Error{keyfile.error().message(), keyfile.error().causes()});
  auto key = keyfile->unlock(password->view());
  if (!key) return vosk::unexpected(plain_error(core::invalid_password_error(std::move(key).error())));
  // The key only proves the password: it is wiped here, with the password.
  return {};
}

core::CoreError engine_error(const vosk::Error& e) {
  return core::CoreError::database(core::DatabaseError{e.display(), e.debug()});
}

// The node's index (every key from "file:" up to "file;" of the default tree, each value
// a FileEntry's JSON) and its chunk files; only read.
class NodeStore final : public core::StoreReader {
 public:
  NodeStore(std::filesystem::path chunks, vosk::Db db) : chunks_(std::move(chunks)), db_(std::move(db)) {}

  vosk::Expected<std::vector<core::FileEntry>, core::CoreError> list_files() const override {
    std::vector<core::FileEntry> out;
    auto it = db_.range(vosk::Bound::included(vosk::IVec(std::string_view("file:"))),
                        vosk::Bound::excluded(vosk::IVec(std::string_view("file;"))));
    while (auto step = it.next()) {
      if (!*step) return vosk::unexpected(engine_error(step->error()));
      const vosk::IVec& value = (*step)->second;
      auto entry = core::file_entry_from_json(std::span<const std::uint8_t>(value.data(), value.size()));
      if (!entry) return vosk::unexpected(core::CoreError::serialization(std::move(entry).error()));
      out.push_back(std::move(*entry));
    }
    return out;
  }

  vosk::Expected<std::optional<std::vector<std::uint8_t>>, core::CoreError> get_chunk(
      const core::ChunkId& id, std::size_t max_size) const override {
    return chunks_.read(id, max_size);
  }

 private:
  core::ChunkFiles chunks_;
  vosk::Db db_;
};

}  // namespace

vosk::Expected<std::shared_ptr<const core::StoreReader>, core::CoreError> open_node_store() {
  const auto dir = core::data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir / "data", ec);
  if (ec) return vosk::unexpected(core::CoreError::io(core::IoError::from_error_code(ec)));
  vosk::Config config;
  config.path(dir / "index.db");
  auto db = config.open();
  if (!db) return vosk::unexpected(engine_error(db.error()));
  return std::shared_ptr<const core::StoreReader>(std::make_shared<NodeStore>(dir / "data", std::move(*db)));
}

asio::awaitable<vosk::Expected<void, Error>> start_daemon(asio::any_io_executor workers, StoreOpener open_store) {
  if (auto r = check_and_unlock(); !r) co_return r;
  NARVO_LOG(Info, kTarget, "Starting narvo daemon...");

  auto daemon = Daemon::create(std::move(workers), open_store);
  if (!daemon) co_return vosk::unexpected(std::move(daemon).error());
  auto ran = co_await (*daemon)->run();
  if (!ran) co_return ran;
  NARVO_LOG(Info, kTarget, "Daemon stopped");
  co_return vosk::Expected<void, Error>{};
}

}  // namespace narvo::node
