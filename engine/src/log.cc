/*
 * Holds the process-wide sink as two atomic function pointers that install sets once; until then
 * every record is dropped.
 */
#include "log.h"

#include <atomic>

namespace vosk::log {
namespace {
// Written once by install(); read by every logging thread.
std::atomic<bool (*)(Level, std::string_view)> g_enabled{nullptr};
std::atomic<void (*)(Level, std::string_view, std::string_view)> g_write{nullptr};
std::atomic<bool> g_installed{false};
}  // namespace

bool install(Logger logger) {
  bool expected = false;
  // Only the first caller wins the flag; later callers return false and leave the pointers alone.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  g_write.store(logger.write, std::memory_order_release);
  // Stored after write, so a thread whose acquire load sees enabled also sees write.
  g_enabled.store(logger.enabled, std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto* fn = g_enabled.load(std::memory_order_acquire);
  // A sink installed without write never reports a level as enabled.
  return fn != nullptr && g_write.load(std::memory_order_acquire) != nullptr && fn(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto* fn = g_write.load(std::memory_order_acquire)) fn(level, target, message);
}

}  // namespace vosk::log
