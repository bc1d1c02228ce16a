#include "node/src/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/src/config.h"
#include "core/src/log.h"
#include "node/src/pid_file.h"
#include "node/src/shutdown_signal.h"

namespace narvo::node {

namespace {

constexpr const char* kTarget = "narvo_node::daemon";
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Error from_core(const core::CoreError& e) { return Error{e.message(), e.causes()}; }

Expected<std::unique_ptr<Daemon>, Error> Daemon::create(asio::any_io_executor workers,
                                                               const StoreOpener& open_store,
                                                               sync::NetworkOptions options) {
  auto config = core::Config::load();
  if (!config) {
    return unexpected(about_file(from_core(config.error()), "reading the configuration", core::config_path()));
  }
  auto store = open_store();
  if (!store) return unexpected(from_core(store.error()));
  sync::NodeIdentity self{config->network_id, config->node_id, config->node_name};
  sync::SyncEngine engine(std::move(workers), std::move(self), std::move(*store), std::move(options));
  return std::unique_ptr<Daemon>(new Daemon(std::move(engine), pid_file_path()));
}

asio::awaitable<Expected<void, Error>> Daemon::run() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (auto w = write_pid_file(pid_file_, pid); !w) co_return w;
  NARVO_LOG(Info, kTarget, "Daemon started with PID {}", pid);

  const auto ex = co_await asio::this_coro::executor;
  // Before the event loop starts: once it has logged, both signals are handled.
  ShutdownSignal signals(ex);
  asio::steady_timer loop_done(ex, asio::steady_timer::time_point::max());
  bool loop_ended = false;
  std::optional<sync::NetworkOutcome> task_ended;

  // The event loop runs beside the signal wait on this executor; whichever ends first
  // starts the shutdown. A signal drops the loop, which then ends at its next step without
  // waiting for the task; either way the loop's frame is gone before this returns, so it
  // never outlives the engine it refers to.
  asio::co_spawn(ex, sync_engine_.run(), [&](std::exception_ptr e, std::optional<sync::NetworkOutcome> outcome) {
    if (e) outcome = unexpected(sync::SyncError::connection_failed("the event loop failed"));
    loop_ended = true;
    task_ended = std::move(outcome);
    signals.cancel();
    loop_done.cancel();
  });

  bool by_signal = false;
  if (!loop_ended) by_signal = co_await signals.wait() != 0;
  if (by_signal) {
    NARVO_LOG(Info, kTarget, "Shutdown signal received");
    sync_engine_.drop_run();
  }

  co_await shutdown();
  if (!loop_ended) (void)co_await loop_done.async_wait(kAsTuple);

  if (!by_signal && task_ended && !task_ended->has_value()) {
    const std::string why = task_ended->error().message_with_reason();
    NARVO_LOG(Error, kTarget, "Network task failed: {}", why);
    co_return unexpected(plain_error(fmt::format("Network task failed: {}", why)));
  }
  co_return Expected<void, Error>{};
}

asio::awaitable<void> Daemon::shutdown() {
  NARVO_LOG(Info, kTarget, "Shutting down daemon");
  co_await sync_engine_.shutdown();
  struct stat st {};
  if (::stat(pid_file_.c_str(), &st) == 0) (void)::unlink(pid_file_.c_str());
}

}  // namespace narvo::node
