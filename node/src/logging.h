// The process's logging set-up, made once by async_main before the command line is read.
//
// The filter directives come from NARVO_LOG ("narvo=info,vosk=warn" when it is unset or not
// UTF-8: the daemon's own info lines and the storage engine's warnings and errors, so that
// whoever runs the daemon sees a log that recovery cut or a file it found damaged; an empty
// value logs nothing); an item that does not parse is reported on standard error as
// "ignoring `<item>`: <reason>" and skipped. When every item of a value is skipped (a typo
// such as "narvo=loud"), the default directives apply instead, and the last "ignoring"
// line says so: a mistyped filter never silences the log, the engine's warnings included.
// ANSI colours are on unless NO_COLOR holds a non-empty UTF-8 value. Lines go to standard
// output. The storage engine's records are
// routed into the same subscriber and pass the same filter with their own targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/log.h"

namespace narvo::node {

inline constexpr const char* kLogEnv = "NARVO_LOG";
inline constexpr const char* kDefaultDirectives = "narvo=info,vosk=warn";

struct LogSettings {
  std::string directives;
  bool ansi = true;
};

// From the two variables' values (null: unset).
LogSettings log_settings(const char* narvo_log, const char* no_color);

// The filter of `directives` and the lines that report its bad items, as above.
struct LogFilter {
  log::Filter filter;
  std::vector<std::string> report;
};
LogFilter log_filter(std::string_view directives);

// Installs the subscriber and the engine's sink. Panics with "failed to set global default
// subscriber: <reason>" when either is already installed.
void init_logging();

}  // namespace narvo::node
