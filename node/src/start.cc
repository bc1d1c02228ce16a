#include "node/src/start.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <memory>

#include "core/src/config.h"
#include "core/src/data_dir.h"
#include "core/src/io_error.h"
#include "core/src/keyfile.h"
#include "core/src/secret_bytes.h"
#include "core/src/log.h"
#include "core/src/local_store.h"
#include "node/src/daemon.h"
#include "node/src/password.h"
#include "node/src/pid_file.h"

namespace narvo::node {

namespace {

constexpr const char* kTarget = "narvo_node";

// Step 2. "Not initialized" is for a config.json that is absent (its data directory may be
// missing too); anything else that keeps it from being found says what it is: a directory
// that cannot be searched, a data directory that is a file, a link that leads nowhere.
// Every failure names the file it looked for.
Expected<void, Error> check_initialised(const std::filesystem::path& config) {
  struct stat st {};
  if (::stat(config.c_str(), &st) == 0) return {};
  const core::IoError e = core::IoError::last_os_error();
  if (e.raw_os_error() == ENOENT && ::lstat(config.c_str(), &st) == 0) {
    return unexpected(about_file(plain_error(e.message()), "following the symbolic link", config));
  }
  Error error = e.raw_os_error() == ENOENT ? plain_error("Not initialized. Run 'narvo init' first.")
                                           : plain_error(e.message());
  return unexpected(about_file(std::move(error), "looking for the configuration", config));
}

// Steps 1 to 3: nothing is logged or written before the password is proven.
Expected<void, Error> check_and_unlock() {
  if (const auto pid = running_daemon_pid()) {
    return unexpected(plain_error(fmt::format("Daemon is already running (PID: {})", *pid)));
  }
  const auto dir = core::data_dir();
  if (auto initialised = check_initialised(dir / "config.json"); !initialised) return initialised;
  return prove_password(dir);
}

// The work of prove_password, in a frame of its own so that everything it and its callees
// left on the stack lies below prove_password's frame once it has returned.
[[gnu::noinline]] Expected<void, Error> read_and_unlock(const std::filesystem::path& dir) {
  auto password = read_password();
  if (!password) return unexpected(plain_error(password.error().message()));
  auto keyfile = core::KeyFile::load(dir);
  if (!keyfile) {
    Error error{keyfile.error().message(), keyfile.error().causes()};
    return unexpected(about_file(std::move(error), "reading the key file", dir / "keyfile"));
  }
  auto key = keyfile->unlock(password->view());
  if (!key) return unexpected(plain_error(core::invalid_password_error(std::move(key).error())));
  // The key only proves the password: it is wiped here, with the password.
  return {};
}

// Deeper than the password prompt, the key derivation and the cipher ever reach.
constexpr std::size_t kUnlockStackBytes = 256 * 1024;

}  // namespace

Expected<void, Error> prove_password(const std::filesystem::path& dir) {
  auto result = read_and_unlock(dir);
  core::wipe_stack_and_vector_registers(kUnlockStackBytes);
  return result;
}

Expected<std::shared_ptr<const core::StoreReader>, core::CoreError> open_node_store() {
  auto store = core::Store::open();
  if (!store) return unexpected(std::move(store).error());
  return std::shared_ptr<const core::StoreReader>(std::make_shared<core::Store>(std::move(*store)));
}

asio::awaitable<Expected<void, Error>> start_daemon(asio::any_io_executor workers, StoreOpener open_store) {
  if (auto r = check_and_unlock(); !r) co_return r;
  NARVO_LOG(Info, kTarget, "Starting narvo daemon...");

  auto daemon = Daemon::create(std::move(workers), open_store);
  if (!daemon) co_return unexpected(std::move(daemon).error());
  auto ran = co_await (*daemon)->run();
  if (!ran) co_return ran;
  NARVO_LOG(Info, kTarget, "Daemon stopped");
  co_return Expected<void, Error>{};
}

}  // namespace narvo::node
