#include "node/src/start.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/src/config.h"
#include "core/src/data_dir.h"
#include "core/src/keyfile.h"
#include "core/src/secret_bytes.h"
#include "core/src/log.h"
#include "node/src/password.h"
#include "node/src/pid_file.h"

namespace narvo::node {

namespace {

constexpr const char* kTarget = "narvo_node";

Error from_core(const core::CoreError& e) { return Error{e.message(), e.causes()}; }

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

  return prove_password(dir);
}

// The work of prove_password, in a frame of its own so that everything it and its callees
// left on the stack lies below prove_password's frame once it has returned.
[[gnu::noinline]] vosk::Expected<void, Error> read_and_unlock(const std::filesystem::path& dir) {
  auto password = read_password();
  if (!password) return vosk::unexpected(plain_error(password.error().message()));
  auto keyfile = core::KeyFile::load(dir);
  if (!keyfile) return vosk::unexpected(Error{keyfile.error().message(), keyfile.error().causes()});
  auto key = keyfile->unlock(password->view());
  if (!key) return vosk::unexpected(plain_error(core::invalid_password_error(std::move(key).error())));
  // The key only proves the password: it is wiped here, with the password.
  return {};
}

// Deeper than the password prompt, the key derivation and the cipher ever reach.
constexpr std::size_t kUnlockStackBytes = 256 * 1024;

}  // namespace

vosk::Expected<void, Error> prove_password(const std::filesystem::path& dir) {
  auto result = read_and_unlock(dir);
  core::wipe_stack_and_vector_registers(kUnlockStackBytes);
  return result;
}

asio::awaitable<vosk::Expected<void, Error>> start_daemon() {
  if (auto r = check_and_unlock(); !r) co_return r;
  NARVO_LOG(Info, kTarget, "Starting narvo daemon...");

  auto config = core::Config::load();
  if (!config) co_return vosk::unexpected(from_core(config.error()));
  NARVO_LOG(Info, kTarget,
            "Configuration of node \"{}\" ({}) in network \"{}\" loaded; this build does not open the store "
            "or the network yet, so the daemon ends here",
            log::escaped(config->node_name), log::escaped(config->node_id), log::escaped(config->network_id));
  co_return vosk::Expected<void, Error>{};
}

}  // namespace narvo::node
