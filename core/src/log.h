// The system's structured logging: every event has a level, a target (the module path of
// its origin, e.g. `narvo_node::daemon`, `narvo_sync::network`) and a message.
//
// Events are dropped until the program installs its filter and line writer (node/); after
// that every thread may log at any time, and each line is written whole with one write.
// `enabled` is asked first, so a filtered-out event costs no formatting.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace narvo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A peer- or file-supplied text made safe for a log line: control characters (and DEL) are
// written as escapes (\n, \t, \x1b, ...) and backslashes are doubled, so no such text can
// forge a line or send terminal escapes. Invalid UTF-8 bytes are escaped as \xNN too.
std::string escaped(std::string_view untrusted);

}  // namespace narvo::log

// NARVO_LOG(Info, "narvo_sync::network", "Listening on {}", addr);
#define NARVO_LOG(level, target, ...)                                                  \
  do {                                                                                 \
    if (::narvo::log::enabled(::narvo::log::Level::level, (target)))                   \
      ::narvo::log::write(::narvo::log::Level::level, (target), fmt::format(__VA_ARGS__)); \
  } while (0)
