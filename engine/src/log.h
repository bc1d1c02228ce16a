// The engine's record-based logging: a level, a target (`vosk::<module>`) and a message.
//
// The engine never writes log lines itself. The program installs one sink for the whole
// process (the daemon routes it into its own filter and line writer); until then every
// record is dropped. `enabled` is asked first so that a filtered-out record costs no
// formatting. Safe to call from any thread; `install` is meant to run once, before the
// engine starts threads of its own.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vosk::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Logger {
  bool (*enabled)(Level level, std::string_view target) = nullptr;
  void (*write)(Level level, std::string_view target, std::string_view message) = nullptr;
};

// Installs the process-wide sink. Returns false (and changes nothing) if one is installed.
bool install(Logger logger);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace vosk::log

// VOSK_LOG(Debug, "vosk::pagecache::iobuf", "sealed {} at {}", idx, lsn);
#define VOSK_LOG(level, target, ...)                                                \
  do {                                                                              \
    if (::vosk::log::enabled(::vosk::log::Level::level, (target)))                  \
      ::vosk::log::write(::vosk::log::Level::level, (target), fmt::format(__VA_ARGS__)); \
  } while (0)
