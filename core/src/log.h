// The system's structured logging: every event has a level, a target (the module path of
// its origin, e.g. `narvo_node::daemon`, `narvo_sync::network`) and a message.
//
// Events are dropped until the program installs its subscriber (a filter and a line
// writer, node/). After that every thread may log at any time, and each line is written
// whole with one write while the writer's lock is held, so lines never interleave.
// `enabled` is asked first, so a filtered-out event costs no formatting.
//
// Filter directives, separated by ","; empty items are skipped, and spaces or tabs around
// an item are ignored:
//   target=level   events whose target begins with `target`, up to `level`
//   level          events of any target, up to `level`
//   target         every event whose target begins with `target`
// Levels: off, error, warn, info, debug, trace (any case) or 0-5. The most specific
// directive that matches a target decides (the longest target; a bare level is the least
// specific); a later directive with the same target replaces an earlier one. An event that
// no directive matches is dropped, so an empty directive list logs nothing.
//
// Line format (one line per event): UTC timestamp with microseconds, the level in five
// characters, the target and ":", the message. With ANSI colours, the timestamp and the
// target are dimmed and the level coloured by severity; the message is never coloured.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/expected.h"

namespace narvo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A peer- or file-supplied text made safe for a log line: control characters (and DEL) are
// written as escapes (\n, \t, \x1b, ...) and backslashes are doubled, so no such text can
// forge a line or send terminal escapes. Invalid UTF-8 bytes are escaped as \xNN too.
std::string escaped(std::string_view untrusted);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// One directive of the filter. `level` 0 is off; otherwise the most verbose Level admitted.
struct Directive {
  std::optional<std::string> target;  // none: every target
  int level = 0;
};

// A item of the directive text that did not parse, with the reason.
struct DirectiveError {
  std::string item;
  std::string reason;
};

// The parsed filter. Immutable once built; `enabled` may be called from any thread.
class Filter {
 public:
  // Parses `directives`; every bad item goes to `errors` (when given) and is skipped, the rest
  // applies.
  static Filter parse(std::string_view directives, std::vector<DirectiveError>* errors = nullptr);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive admits (0: nothing is ever logged).
  int max_level() const { return max_level_; }
  // Most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(Directive d);

  std::vector<Directive> directives_;
  int max_level_ = 0;
};

// "ignoring `<item>`: <reason>"
std::string describe(const DirectiveError& e);

// The current time in UTC, as the line's timestamp; none when the clock cannot be read.
std::optional<std::timespec> now_utc();

// One formatted line, with its line feed. `time` none prints "<unknown time>".
std::string format_line(std::optional<std::timespec> time, Level level, std::string_view target,
                        std::string_view message, bool ansi);

// Where finished lines go. Called with the subscriber's lock held, one call per line.
using Sink = std::function<void(std::string_view line)>;

// Writes every byte to standard output, retrying partial and interrupted writes; a failed
// write is ignored and the rest of the line is lost.
void write_stdout(std::string_view line);

// A filter plus a line writer. `event` formats outside the lock and writes under it.
class Subscriber {
 public:
  Subscriber(Filter filter, bool ansi, Sink sink = write_stdout)
      : filter_(std::move(filter)), ansi_(ansi), sink_(std::move(sink)) {}

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void event(Level level, std::string_view target, std::string_view message) const;

 private:
  Filter filter_;
  bool ansi_;
  Sink sink_;
  mutable std::mutex write_mu_;  // guards calls of sink_
};

// Installs the process-wide subscriber, which then lives until the process ends (it is
// never destroyed, so threads still logging at exit stay safe). Fails, and changes
// nothing, when one is already installed; the error text says so.
Expected<void, std::string> install(std::unique_ptr<Subscriber> subscriber);

}  // namespace narvo::log

// NARVO_LOG(Info, "narvo_sync::network", "Listening on {}", addr);
#define NARVO_LOG(level, target, ...)                                                  \
  do {                                                                                 \
    if (::narvo::log::enabled(::narvo::log::Level::level, (target)))                   \
      ::narvo::log::write(::narvo::log::Level::level, (target), fmt::format(__VA_ARGS__)); \
  } while (0)
