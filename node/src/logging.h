// The process's logging set-up, made once by async_main before the command line is read.
//
// The filter directives come from NARVO_LOG ("narvo=info" when it is unset or not UTF-8;
// an empty value logs nothing); a item that does not parse is reported on standard error
// as "ignoring `<item>`: <reason>" and skipped. ANSI colours are on unless NO_COLOR holds
// a non-empty UTF-8 value. Lines go to standard output. The storage engine's records are
// routed into the same subscriber and pass the same filter with their own targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/log.h"

namespace narvo::node {

inline constexpr const char* kLogEnv = "NARVO_LOG";
inline constexpr const char* kDefaultDirectives = "narvo=info";

struct LogSettings {
  std::string directives;
  bool ansi = true;
};

// From the two variables' values (null: unset).
LogSettings log_settings(const char* narvo_log, const char* no_color);

// Installs the subscriber and the engine's sink. Panics with "failed to set global default
// subscriber: <reason>" when either is already installed.
void init_logging();

}  // namespace narvo::node
